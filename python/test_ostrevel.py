"""The Python module against the real server: every answer as the os
module gives it, for cached paths and for those the server does not answer
(the library's own calls then), the journal, and the errors. Starts its own
server ($OSTREVEL_SERVER) in a port namespace of its own; runs as root and
as an unprivileged user."""

import errno
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

_FIELDS = ("st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid",
           "st_size", "st_mtime_ns", "st_ctime_ns", "st_blocks", "st_rdev")


def setUpModule():
    global _base, _server, ostrevel
    _base = tempfile.mkdtemp(prefix="ostrevel-python-")
    runtime = os.path.join(_base, "ports")
    os.mkdir(runtime, 0o700)
    os.environ["OSTREVEL_RUNTIME_DIR"] = runtime
    import ostrevel
    _server = subprocess.Popen([os.environ["OSTREVEL_SERVER"]])
    # Bounded poll: the port appears soon after the start.
    deadline = time.monotonic() + 20
    while True:
        try:
            ostrevel.Client().close()
            return
        except OSError:
            if _server.poll() is not None or time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def tearDownModule():
    _server.terminate()
    _server.wait(20)
    shutil.rmtree(_base, ignore_errors=True)


class ModuleTest(unittest.TestCase):
    def setUp(self):
        self.client = ostrevel.Client()
        self.tree = tempfile.mkdtemp(dir=_base)

    def tearDown(self):
        self.client.close()

    def make(self, relative, content=b"x"):
        path = os.path.join(self.tree, relative)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def assertSameRecord(self, got, want, what):
        for field in _FIELDS:
            self.assertEqual(getattr(got, field), getattr(want, field),
                             "%s of %s" % (field, what))
        self.assertEqual(tuple(got)[:7], tuple(want)[:7], what)

    def test_stat_is_os_stat_for_cached_and_uncached_paths(self):
        path = self.make("file", b"twelve bytes")
        os.utime(path, ns=(1600000000123456789, 1600000000123456789))
        link = os.path.join(self.tree, "link")
        os.symlink("file", link)
        # /etc/mtab leads into /proc/self, /dev/stdin to this process's own
        # descriptor: answered in this process, as os.stat answers them.
        paths = [path, link, self.tree, "/dev/null", "/proc/self",
                 "/proc/self/status", "/dev/stdin"]
        if os.path.exists("/etc/mtab"):
            paths.append("/etc/mtab")
        for asked in paths:
            self.assertSameRecord(self.client.stat(asked), os.stat(asked),
                                  asked)
        self.assertEqual(self.client.stat(path).st_mtime_ns,
                         1600000000123456789)
        self.assertSameRecord(self.client.lstat(link), os.lstat(link), link)
        answers = self.client.stat_many([path, path + "-missing"])
        self.assertSameRecord(answers[0], os.stat(path), "stat_many")
        self.assertIsInstance(answers[1], FileNotFoundError)

    def test_errors_are_the_os_errors(self):
        cases = [(os.path.join(self.tree, "missing"), FileNotFoundError,
                  errno.ENOENT),
                 (self.make("plain") + "/below", FileNotFoundError,
                  errno.ENOENT),
                 ("relative", OSError, errno.EINVAL)]
        for path, kind, code in cases:
            with self.assertRaises(kind) as raised:
                self.client.stat(path)
            self.assertEqual(raised.exception.errno, code, path)
            self.assertEqual(raised.exception.filename, path)
            self.assertLess(raised.exception.status, 0)
        with self.assertRaises(NotADirectoryError):
            list(self.client.scandir(self.make("not-a-directory")))

        previous = os.environ["OSTREVEL_RUNTIME_DIR"]
        os.environ["OSTREVEL_RUNTIME_DIR"] = os.path.join(_base, "nobody")
        try:
            with self.assertRaises(ConnectionRefusedError) as raised:
                ostrevel.Client()
            self.assertIn("no server in", str(raised.exception))
        finally:
            os.environ["OSTREVEL_RUNTIME_DIR"] = previous

    def test_scandir_and_walk_are_those_of_os(self):
        os.makedirs(os.path.join(self.tree, "a", "b"))
        os.mkdir(os.path.join(self.tree, "empty"))
        self.make("a/one")
        self.make("a/b/two", b"22")
        os.symlink("a", os.path.join(self.tree, "to-a"))
        os.symlink("nowhere", os.path.join(self.tree, "dangling"))
        os.link(os.path.join(self.tree, "a", "one"),
                os.path.join(self.tree, "second"))

        ours = {e.name: e for e in self.client.scandir(self.tree)}
        theirs = {e.name: e for e in os.scandir(self.tree)}
        self.assertEqual(sorted(ours), sorted(theirs))
        for name, entry in theirs.items():
            mine = ours[name]
            self.assertEqual(mine.path, entry.path)
            self.assertEqual(mine.inode(), entry.inode())
            for follow in (False, True):
                self.assertEqual(mine.is_dir(follow_symlinks=follow),
                                 entry.is_dir(follow_symlinks=follow), name)
                self.assertEqual(mine.is_file(follow_symlinks=follow),
                                 entry.is_file(follow_symlinks=follow), name)
            self.assertEqual(mine.is_symlink(), entry.is_symlink())
            self.assertSameRecord(mine.stat(follow_symlinks=False),
                                  entry.stat(follow_symlinks=False), name)
        # Bytes in, bytes out.
        self.assertIn(b"a", [e.name for e in
                             self.client.scandir(os.fsencode(self.tree))])

        def normal(walk):
            return sorted((top, sorted(dirs), sorted(files))
                          for top, dirs, files in walk)

        for topdown in (True, False):
            self.assertEqual(normal(self.client.walk(self.tree, topdown)),
                             normal(os.walk(self.tree, topdown)))
        self.assertEqual(
            normal(self.client.walk(self.tree, followlinks=True)),
            normal(os.walk(self.tree, followlinks=True)))
        # Pruned in place, as os.walk allows.
        seen = []
        for top, dirs, files in self.client.walk(self.tree):
            seen.append(top)
            dirs[:] = [d for d in dirs if d != "a"]
        self.assertNotIn(os.path.join(self.tree, "a"), seen)

        # The walk's entries: every node once with unique_nodes.
        entries = self.client.walk_entries(self.tree, unique_nodes=True)
        paths = [path for path, _, _, _ in entries]
        self.assertEqual(paths[0], self.tree)
        self.assertEqual(len(paths), len(set(paths)))
        names = {os.path.basename(p) for p in paths}
        self.assertEqual(len({"one", "second"} & names), 1)

    @unittest.skipIf(os.geteuid() == 0, "root reads every directory")
    def test_an_unreadable_directory_is_an_error_of_the_walk(self):
        closed = os.path.join(self.tree, "closed")
        os.mkdir(closed, 0)
        try:
            errors = []
            list(self.client.walk(self.tree, onerror=errors.append))
            self.assertEqual([type(e) for e in errors], [PermissionError])
            with self.assertRaises(PermissionError):
                list(self.client.scandir(closed))
        finally:
            os.chmod(closed, 0o755)

    def test_info_and_the_journal(self):
        info = self.client.info()
        self.assertEqual(info["version"], ostrevel.version())
        self.assertGreater(info["cachedNodes"], 0)
        self.assertIn("journalByteLimit", info)

        self.make("before")
        token = self.client.watch(self.tree)
        self.assertTrue(token)
        self.assertIn(self.tree, [root.path for root in
                                  self.client.watches()])
        self.make("after")
        changes = self.client.changes(self.tree, token)
        self.assertFalse(changes.everything)
        self.assertIn("after", [p.path for p in changes.paths])
        self.assertNotEqual(changes.token, token)
        self.assertTrue(self.client.changes(self.tree).everything)
        self.client.unwatch(self.tree)
        with self.assertRaises(OSError):
            self.client.unwatch(self.tree)
        self.assertEqual(ostrevel.runtime_directory(),
                         os.environ["OSTREVEL_RUNTIME_DIR"])


if __name__ == "__main__":
    unittest.main()
