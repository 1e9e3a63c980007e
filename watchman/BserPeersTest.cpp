// The peers' own BSER modules are the judges of our encoding: pywatchman's
// C extension and pure-Python decoder, and fb-watchman's bser package for
// node, read what we write, and what each writes back from that we read as
// the same values. A peer that is not installed skips its test.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchTree.h"
#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"

namespace watchman {
namespace {

// Debian's python3-pywatchman installs for the system's interpreter.
const char kPython[] = "/usr/bin/python3";
const char kNode[] = "/usr/bin/node";

// For each N.vV.bser: decodes it with both of pywatchman's decoders, which
// must agree, writes the value's repr to N.vV.repr and pywatchman's own
// encoding of it, in the same version, to N.vV.back. Exit code 77 when
// pywatchman is missing.
const char kPywatchmanScript[] = R"(
import os, sys
try:
    from pywatchman import bser, pybser
except ImportError:
    sys.exit(77)
directory = sys.argv[1]
for name in sorted(os.listdir(directory)):
    if not name.endswith('.bser'):
        continue
    version = int(name.split('.')[1][1:])
    with open(os.path.join(directory, name), 'rb') as f:
        data = f.read()
    native = bser.loads(data)
    pure = pybser.loads(data)
    if native != pure:
        print('%s: the decoders disagree: %r / %r' % (name, native, pure))
        sys.exit(1)
    if bser.pdu_len(data) != len(data):
        print('%s: pdu_len %d of %d bytes' % (name, bser.pdu_len(data), len(data)))
        sys.exit(1)
    stem = os.path.join(directory, name[:-5])
    with open(stem + '.repr', 'w') as f:
        f.write(repr(native))
    with open(stem + '.back', 'wb') as f:
        f.write(bser.dumps(native, version=version))
)";

// The same with fb-watchman's bser package, which speaks version 1 only:
// the value as JSON.stringify writes it to N.v1.json, and bser's own
// encoding of it to N.v1.back.
const char kFbWatchmanScript[] = R"(
const fs = require('fs'), path = require('path');
let bser = null;
for (const where of ['bser', 'fb-watchman/node_modules/bser',
                     '/usr/lib/node_modules/fb-watchman/node_modules/bser',
                     '/usr/local/lib/node_modules/fb-watchman/node_modules/bser']) {
  try { bser = require(where); break; } catch (e) {}
}
if (bser === null) process.exit(77);
const directory = process.argv[1];
for (const name of fs.readdirSync(directory).sort()) {
  if (!name.endsWith('.v1.bser')) continue;
  const value = bser.loadFromBuffer(fs.readFileSync(path.join(directory, name)));
  const stem = path.join(directory, name.slice(0, -5));
  fs.writeFileSync(stem + '.json', JSON.stringify(value));
  fs.writeFileSync(stem + '.back', bser.dumpToBuffer(value));
}
)";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string stem_of(size_t index, int version) {
  return std::to_string(index) + ".v" + std::to_string(version);
}

// Writes each value's PDU in each version to the tree, as N.vV.bser.
void write_pdus(const testsupport::ScratchTree& tree,
                const std::vector<PduValue>& values, bool templates) {
  for (size_t i = 0; i < values.size(); i++) {
    for (int version : {1, 2}) {
      std::string pdu;
      BserCodec::EncodePdu(values[i], version, 0, &pdu, templates);
      tree.MakeFile(stem_of(i, version) + ".bser", pdu);
    }
  }
}

// Runs a peer's script; its exit code, 77 when the peer is missing.
int run_peer(const std::vector<std::string>& arguments,
             const testsupport::ScratchTree& tree) {
  testsupport::ChildProcess peer;
  if (!peer.Spawn(arguments, "/dev/null", tree.Path("out"), tree.Path("out")))
    return -1;
  const int code = peer.Wait();
  return code == 127 ? 77 : code;
}

// What the peer wrote back, as we read it: every string a byte string,
// since neither peer writes UTF-8 strings.
void expect_written_back(const testsupport::ScratchTree& tree,
                         const std::vector<PduValue>& values,
                         std::initializer_list<int> versions) {
  for (size_t i = 0; i < values.size(); i++) {
    for (int version : versions) {
      const std::string stem = tree.Path(stem_of(i, version));
      PduValue back;
      std::string error;
      ASSERT_EQ(BserCodec::DecodePdu(read_file(stem + ".back"), &back, &error),
                B_OK)
          << stem << ": " << error;
      EXPECT_EQ(back, values[i].WithByteStrings()) << stem;
    }
  }
}

PduValue query_result() {
  PduValue result = PduValue::Object();
  result.SetField("version", PduValue::String("4.9.0"));
  PduValue& files = result.SetField("files", PduValue::Array());
  const struct {
    const char* name;
    int64 size;
    int64 mtime;
  } rows[] = {{"a.txt", 6, 1799029486053758912}, {"sub/caf\xc3\xa9", 0, -1}};
  for (const auto& row : rows) {
    PduValue& file = files.AddItem(PduValue::Object());
    file.SetField("name", PduValue::ByteString(row.name));
    file.SetField("size", PduValue::Integer(row.size));
    file.SetField("mtime_ns", PduValue::Integer(row.mtime));
  }
  result.SetField("is_fresh_instance", PduValue::Bool(true));
  result.SetField("clock", PduValue::String("c:1:2"));
  return result;
}

PduValue scalars() {
  PduValue value;
  EXPECT_EQ(JsonCodec::Decode("[null,true,false,1.5,-129,1099511627776,"
                              "-9223372036854775808,\"\",\"caf\\u00e9\"]",
                              &value, nullptr),
            B_OK);
  return value;
}

PduValue wide() {
  PduValue value = PduValue::Array();
  value.AddItem(PduValue::String(std::string(40000, 'w')));
  value.AddItem(PduValue::Integer(70000));
  return value;
}

TEST(BserPeersTest, PywatchmanReadsOursAndWeReadItsOwn) {
  const std::vector<PduValue> values = {query_result(), scalars(), wide()};
  const std::string longWord = "'" + std::string(40000, 'w') + "'";
  const char* expected[][2] = {
      {"{'version': b'4.9.0', 'files': [{'name': b'a.txt', 'size': 6, "
       "'mtime_ns': 1799029486053758912}, {'name': b'sub/caf\\xc3\\xa9', "
       "'size': 0, 'mtime_ns': -1}], 'is_fresh_instance': True, "
       "'clock': b'c:1:2'}",
       "{'version': '4.9.0', 'files': [{'name': b'a.txt', 'size': 6, "
       "'mtime_ns': 1799029486053758912}, {'name': b'sub/caf\\xc3\\xa9', "
       "'size': 0, 'mtime_ns': -1}], 'is_fresh_instance': True, "
       "'clock': 'c:1:2'}"},
      {"[None, True, False, 1.5, -129, 1099511627776, -9223372036854775808, "
       "b'', b'caf\\xc3\\xa9']",
       "[None, True, False, 1.5, -129, 1099511627776, -9223372036854775808, "
       "'', 'caf\xc3\xa9']"},
  };
  for (bool templates : {true, false}) {
    testsupport::ScratchTree tree;
    ASSERT_TRUE(tree.IsValid());
    write_pdus(tree, values, templates);
    const int code =
        run_peer({kPython, "-c", kPywatchmanScript, tree.Root()}, tree);
    if (code == 77)
      GTEST_SKIP() << "pywatchman (python3-pywatchman) is not installed";
    ASSERT_EQ(code, 0) << tree.ReadFile("out");
    for (size_t i = 0; i < std::size(expected); i++) {
      for (int version : {1, 2}) {
        EXPECT_EQ(read_file(tree.Path(stem_of(i, version) + ".repr")),
                  expected[i][version - 1]);
      }
    }
    for (int version : {1, 2}) {
      EXPECT_EQ(read_file(tree.Path(stem_of(2, version) + ".repr")),
                "[" + (version == 1 ? "b" + longWord : longWord) + ", 70000]");
    }
    expect_written_back(tree, values, {1, 2});
  }
}

TEST(BserPeersTest, FbWatchmanReadsOursAndWeReadItsOwn) {
  // fb-watchman turns every number into a JavaScript number: integers
  // beyond 2^53 and reals without a fraction would not come back as sent.
  PduValue values = PduValue::Array();
  ASSERT_EQ(JsonCodec::Decode("[null,true,false,1.5,-129,1099511627776,"
                              "\"\",\"caf\\u00e9\",{\"a\":[]}]",
                              &values, nullptr),
            B_OK);
  PduValue files = query_result();
  files.Find("files")->ItemAt(0).SetField("mtime_ns",
                                          PduValue::Integer(1799029486053));
  const std::vector<PduValue> cases = {files, values, wide()};
  for (bool templates : {true, false}) {
    testsupport::ScratchTree tree;
    ASSERT_TRUE(tree.IsValid());
    write_pdus(tree, cases, templates);
    const int code = run_peer({kNode, "-e", kFbWatchmanScript, tree.Root()}, tree);
    if (code == 77)
      GTEST_SKIP() << "node or fb-watchman is not installed";
    ASSERT_EQ(code, 0) << tree.ReadFile("out");
    for (size_t i = 0; i < cases.size(); i++) {
      std::string json;
      JsonCodec::Encode(cases[i], &json);
      EXPECT_EQ(read_file(tree.Path(stem_of(i, 1) + ".json")), json);
    }
    expect_written_back(tree, cases, {1});
  }
}

}  // namespace
}  // namespace watchman
