// fb-watchman, the npm client of Watchman's protocol (BSER version 1),
// against the server its environment names: watch-project, clock,
// since-queries after changes, every field against lstat, a subscription's
// notification after a change. One client finds the server through
// WATCHMAN_SOCK, a second through `watchman get-sockname` on PATH.
//
//   node fb-watchman-client.js ROOT
//
// ROOT is an empty directory. Exit status 0 when every check holds, 1 at
// the first failed check (printed).
'use strict';

const fs = require('fs');
const path = require('path');
const watchman = require('fb-watchman');
// The Int64 class of fb-watchman's own BSER decoder.
const Int64 = require(require.resolve('node-int64',
  {paths: [path.dirname(require.resolve('fb-watchman'))]}));

const root = fs.realpathSync(process.argv[2]);

function fail(message) {
  console.log('FAILED: ' + message);
  process.exit(1);
}

function check(condition, message) {
  if (!condition) fail(message);
}

function command(client, args) {
  return new Promise((resolve, reject) => {
    client.command(args, (error, response) => {
      if (error) reject(new Error(JSON.stringify(args) + ': ' + error.message));
      else resolve(response);
    });
  });
}

// BSER's 64-bit integers arrive as Int64 objects when a double cannot hold
// them exactly (nanosecond times).
function exact(value) {
  if (value instanceof Int64) return BigInt('0x' + value.toOctetString());
  if (typeof value === 'number') return BigInt(value);
  return value;
}

function typeLetter(st) {
  if (st.isFile()) return 'f';
  if (st.isDirectory()) return 'd';
  if (st.isSymbolicLink()) return 'l';
  return '?';
}

function lstatFields(file) {
  const st = fs.lstatSync(file, {bigint: true});
  const fields = {
    exists: true, size: st.size, mode: st.mode, uid: st.uid, gid: st.gid,
    ino: st.ino, dev: st.dev, nlink: st.nlink, type: typeLetter(st),
  };
  if (st.isSymbolicLink()) fields.symlink_target = fs.readlinkSync(file);
  for (const [prefix, ns] of [['mtime', st.mtimeNs], ['ctime', st.ctimeNs]]) {
    fields[prefix] = ns / 1000000000n;
    fields[prefix + '_ms'] = ns / 1000000n;
    fields[prefix + '_us'] = ns / 1000n;
    fields[prefix + '_ns'] = ns;
    fields[prefix + '_f'] = Number(ns) / 1e9;
  }
  return fields;
}

function write(relative, text) {
  fs.writeFileSync(path.join(root, relative), text);
}

function makeTree() {
  fs.mkdirSync(path.join(root, 'sub', 'deeper'), {recursive: true});
  write('.watchmanconfig', '{}\n');
  write('plain', 'plain text\n');
  write('sub/in-sub.js', 'var x;\n');
  write('empty', '');
  fs.chmodSync(path.join(root, 'empty'), 0o640);
  fs.linkSync(path.join(root, 'plain'), path.join(root, 'hard'));
  fs.symlinkSync('plain', path.join(root, 'link'));
  write('sub/deeper/old', 'old\n');
  // Nanoseconds a rounding would lose.
  fs.utimesSync(path.join(root, 'plain'), 1600000000.123456, 1600000000.987654);
  for (const name of ['a', 'b', 'c']) write(name, name);
}

const FIELDS = ['name', 'exists', 'new', 'size', 'mode', 'uid', 'gid', 'ino',
  'dev', 'nlink', 'type', 'symlink_target', 'cclock', 'oclock'];
for (const prefix of ['mtime', 'ctime']) {
  for (const suffix of ['', '_ms', '_us', '_ns', '_f']) FIELDS.push(prefix + suffix);
}

async function checkFields(client) {
  const result = await command(client, ['query', root, {
    expression: ['true'], fields: FIELDS}]);
  const listed = new Map(result.files.map((f) => [f.name, f]));
  for (const relative of ['plain', 'hard', 'empty', 'link', 'sub',
    'sub/deeper/old']) {
    check(listed.has(relative), relative + ' missing from the query of all ' +
      'files: ' + [...listed.keys()].join(' '));
    const got = listed.get(relative);
    const want = lstatFields(path.join(root, relative));
    for (const [field, value] of Object.entries(want)) {
      let answer = got[field];
      let ok;
      if (field.endsWith('_f')) ok = Math.abs(answer - value) < 1e-6;
      else if (typeof value === 'bigint') ok = exact(answer) === value;
      else ok = answer === value;
      check(ok, relative + ': field ' + field + ' is ' + String(answer) +
        ', lstat says ' + String(value));
    }
    for (const clock of ['cclock', 'oclock']) {
      check(String(got[clock]).startsWith('c:'),
        relative + ': ' + clock + ' is ' + got[clock]);
    }
  }
}

function waitForSubscription(client, name, wanted, seconds) {
  return new Promise((resolve) => {
    const seen = new Set();
    const timer = setTimeout(() => fail('subscription ' + name + ': saw ' +
      [...seen].join(' ') + ', wanted ' + wanted.join(' ')), seconds * 1000);
    function listener(pdu) {
      if (pdu.subscription !== name) return;
      check(Array.isArray(pdu.files) || pdu['state-enter'] || pdu['state-leave'],
        'a subscription PDU without files: ' + JSON.stringify(pdu));
      for (const file of pdu.files || []) seen.add(file.name || file);
      if (wanted.every((w) => seen.has(w))) {
        clearTimeout(timer);
        client.removeListener('subscription', listener);
        resolve();
      }
    }
    client.on('subscription', listener);
  });
}

async function main() {
  makeTree();
  const client = new watchman.Client();
  client.on('error', (error) => fail('client error: ' + error.message));

  const capabilities = await new Promise((resolve, reject) =>
    client.capabilityCheck({optional: [], required: ['relative_root']},
      (error, response) => error ? reject(error) : resolve(response)));
  check(capabilities.version, 'capabilityCheck: ' + JSON.stringify(capabilities));

  let watched = await command(client, ['watch-project', path.join(root, 'sub')]);
  check(watched.watch === root && watched.relative_path === 'sub',
    'watch-project of a subdirectory: ' + JSON.stringify(watched));
  watched = await command(client, ['watch-project', root]);
  check(watched.watch === root && !('relative_path' in watched),
    'watch-project of the root: ' + JSON.stringify(watched));

  await checkFields(client);

  const clock = (await command(client, ['clock', root])).clock;
  check(String(clock).startsWith('c:'), 'clock ' + clock);
  write('new', 'new');
  fs.appendFileSync(path.join(root, 'a'), 'more');
  fs.unlinkSync(path.join(root, 'b'));
  fs.renameSync(path.join(root, 'c'), path.join(root, 'c2'));
  let result = await command(client, ['query', root, {
    since: clock, fields: ['name', 'exists', 'size']}]);
  check(!result.is_fresh_instance, 'a since-query of the server\'s own ' +
    'clock is a fresh instance');
  const changed = new Map(result.files.map((f) => [f.name, f]));
  for (const relative of ['new', 'a', 'b', 'c', 'c2']) {
    check(changed.has(relative), 'the since-query misses ' + relative + ': ' +
      [...changed.keys()].join(' '));
  }
  check(!changed.get('b').exists && !changed.get('c').exists &&
    changed.get('c2').exists, 'exists after removal and rename: ' +
    JSON.stringify([...changed.values()]));
  check(changed.get('a').size === 5, 'size after an append: ' +
    JSON.stringify(changed.get('a')));
  check(!changed.has('plain'), 'an unchanged file in the since-query');
  result = await command(client, ['query', root, {
    since: result.clock, fields: ['name']}]);
  check(result.files.length === 0, 'nothing changed since the last answer, ' +
    'yet: ' + result.files.join(' '));

  // The first PDU may come in the same read as the reply: listen first.
  const initial = waitForSubscription(client, 'node-sub', ['sub/in-sub.js'], 20);
  const subscribed = await command(client, ['subscribe', root, 'node-sub', {
    expression: ['allof', ['type', 'f'], ['suffix', 'js']], fields: ['name']}]);
  check(subscribed.subscribe === 'node-sub', 'subscribe: ' +
    JSON.stringify(subscribed));
  await initial;
  const notified = waitForSubscription(client, 'node-sub', ['sub/notified.js'], 20);
  write('sub/notified.js', 'x');
  await notified;
  const gone = await command(client, ['unsubscribe', root, 'node-sub']);
  check(gone.deleted === true, 'unsubscribe: ' + JSON.stringify(gone));
  client.end();

  // A client that asks `watchman get-sockname` for the socket.
  delete process.env.WATCHMAN_SOCK;
  const second = new watchman.Client();
  second.on('error', (error) => fail('client through get-sockname: ' +
    error.message));
  const list = await command(second, ['watch-list']);
  check(list.roots.includes(root), 'watch-list through get-sockname: ' +
    JSON.stringify(list));
  second.end();
  console.log('fb-watchman: every check holds');
}

main().catch((error) => fail(error.stack || String(error)));
