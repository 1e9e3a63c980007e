"""The client of ostrevel for Python: asks the server of the current user's
port namespace for stat records, listings, whole trees, its counters and
the change journal, through ctypes over the C API of libostrevel.so.1 (no
compiler needed).

    import ostrevel
    client = ostrevel.Client()
    st = client.stat("/etc/hostname")          # an os.stat_result
    for entry in client.scandir("/etc"):       # as os.scandir
        print(entry.name, entry.stat(follow_symlinks=False).st_size)
    for top, dirs, files in client.walk("/usr/share/doc"):   # as os.walk
        ...

Errors are OSError (FileNotFoundError, PermissionError, ...) with the
errno nearest to the server's status, its text, the path, and the status
itself as `.status`. A path on a file system that the server does not
follow (/proc, /sys, network file systems) or one that means the asking
process (/proc/self, /dev/stdin) is answered by the library in this
process, as os.stat would answer it.
"""

import collections
import ctypes
import os
import stat as _stat

from . import _library

__all__ = [
    "Client", "DirEntry", "ChangeSet", "ChangedPath", "WatchedRoot",
    "CACHED", "FRESH", "LAGGING", "status_text", "version",
    "runtime_directory", "CHANGED_DIRECTORY", "CHANGED_UNKNOWN_KIND",
    "CHANGED_RECORD", "CHANGED_ENTRIES",
]

# How fresh an answer of Client.stat must be (docs/consistency.md).
CACHED, FRESH, LAGGING = 0, 1, 2

# The flags of a changed path.
CHANGED_DIRECTORY = 0x1
CHANGED_UNKNOWN_KIND = 0x2
CHANGED_RECORD = 0x4
CHANGED_ENTRIES = 0x8

_OK = 0
_NO_MORE_FDS = -2147483648 + 0x600A
_WALK_SKIP = 1


class _Timestamp(ctypes.Structure):
    _fields_ = [("seconds", ctypes.c_int64), ("nanoseconds", ctypes.c_uint32)]


class _FullRecord(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32), ("devMajor", ctypes.c_uint32),
        ("devMinor", ctypes.c_uint32), ("ino", ctypes.c_int64),
        ("mode", ctypes.c_uint32), ("nlink", ctypes.c_uint32),
        ("uid", ctypes.c_uint32), ("gid", ctypes.c_uint32),
        ("size", ctypes.c_int64), ("blocks", ctypes.c_int64),
        ("rdevMajor", ctypes.c_uint32), ("rdevMinor", ctypes.c_uint32),
        ("blksize", ctypes.c_uint32), ("hasBirthTime", ctypes.c_int32),
        ("atime", _Timestamp), ("mtime", _Timestamp), ("ctime", _Timestamp),
        ("btime", _Timestamp),
    ]


class _Entry(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32), ("device", ctypes.c_int32),
        ("parentDevice", ctypes.c_int32), ("node", ctypes.c_int64),
        ("parentNode", ctypes.c_int64), ("name", ctypes.c_char_p),
    ]


class _ServerInfo(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32),
                ("version", ctypes.c_char * 16)] + [
        (name, ctypes.c_int64) for name in (
            "uptime", "cachedNodes", "cachedEntries", "completeDirectories",
            "watchedNodes", "watchLimit", "inotifyWatchLimit",
            "openDescriptors", "descriptorLimit", "residentBytes",
            "requestsServed", "notificationsApplied", "rescans",
            "descriptorLimitHits", "inotifyWatchLimitHits", "watchedRoots",
            "watchedRootNodes", "journalRecords", "journalBytes",
            "journalByteLimit")]


class _WalkEntry(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32), ("depth", ctypes.c_int32),
        ("path", ctypes.c_char_p), ("name", ctypes.c_char_p),
        ("status", ctypes.c_int32), ("list_status", ctypes.c_int32),
        ("record", ctypes.POINTER(_FullRecord)),
    ]


class _WatchProgress(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32), ("done", ctypes.c_int32),
        ("limit", ctypes.c_int32), ("reserved", ctypes.c_int32),
        ("limitValue", ctypes.c_int64), ("directories", ctypes.c_int64),
        ("files", ctypes.c_int64), ("memory", ctypes.c_int64),
        ("token", ctypes.c_char * 64),
    ]


class _WatchedRoot(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32), ("whole", ctypes.c_int32),
        ("lost", ctypes.c_int32), ("reserved", ctypes.c_int32),
        ("directories", ctypes.c_int64), ("files", ctypes.c_int64),
        ("memory", ctypes.c_int64), ("path", ctypes.c_char_p),
    ]


class _ChangedPath(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_uint32), ("flags", ctypes.c_uint32),
        ("path", ctypes.c_char_p),
    ]


_WALK_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_WalkEntry),
                                  ctypes.c_void_p)


def _declare(lib):
    p = ctypes.POINTER
    i32, i64, u32 = ctypes.c_int32, ctypes.c_int64, ctypes.c_uint32
    vp, cp, sz = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t
    signatures = {
        "ostrevel_version": (cp, []),
        "ostrevel_status_text": (cp, [i32]),
        "ostrevel_status_errno": (ctypes.c_int, [i32]),
        "ostrevel_runtime_directory": (sz, [cp, sz]),
        "ostrevel_client_new": (vp, [i64]),
        "ostrevel_client_free": (None, [vp]),
        "ostrevel_connect": (i32, [vp, cp]),
        "ostrevel_get_full": (i32, [vp, cp, p(_FullRecord)]),
        "ostrevel_stat_full": (i32, [vp, cp, p(i32), p(_FullRecord)]),
        "ostrevel_stat_many": (i32, [vp, p(cp), sz, p(i32), p(_FullRecord)]),
        "ostrevel_read_directory_full": (i32, [vp, cp, p(i32), p(vp)]),
        "ostrevel_listing_count": (sz, [vp]),
        "ostrevel_listing_entry": (i32, [vp, sz, p(_Entry)]),
        "ostrevel_listing_record": (i32, [vp, sz, p(i32), p(_FullRecord)]),
        "ostrevel_listing_free": (None, [vp]),
        "ostrevel_info": (i32, [vp, p(_ServerInfo)]),
        "ostrevel_walk": (i32, [vp, cp, u32, _WALK_CALLBACK, vp]),
        "ostrevel_watch": (i32, [vp, cp, p(i32), p(_WatchProgress)]),
        "ostrevel_unwatch": (i32, [vp, cp, p(i32)]),
        "ostrevel_list_watches": (i32, [vp, p(vp)]),
        "ostrevel_watches_count": (sz, [vp]),
        "ostrevel_watches_root": (i32, [vp, sz, p(_WatchedRoot)]),
        "ostrevel_watches_free": (None, [vp]),
        "ostrevel_changes_since": (i32, [vp, cp, cp, p(i32), p(vp)]),
        "ostrevel_changes_token": (cp, [vp]),
        "ostrevel_changes_everything": (ctypes.c_int, [vp]),
        "ostrevel_changes_count": (sz, [vp]),
        "ostrevel_changes_path": (i32, [vp, sz, p(_ChangedPath)]),
        "ostrevel_changes_free": (None, [vp]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


_lib = _declare(_library.load())


def _bytes(path):
    return os.fsencode(path)


def _text(raw, like):
    """`raw` bytes as the caller gave paths: bytes for bytes, else str."""
    return raw if isinstance(like, bytes) else os.fsdecode(raw)


def status_text(status):
    """The text of a status code, for people."""
    return _lib.ostrevel_status_text(status).decode("utf-8", "replace")


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.ostrevel_version().decode()


def runtime_directory():
    """The directory in which a client looks for the server now."""
    size = _lib.ostrevel_runtime_directory(None, 0)
    buffer = ctypes.create_string_buffer(size + 1)
    _lib.ostrevel_runtime_directory(buffer, size + 1)
    return os.fsdecode(buffer.value)


def _error(status, path=None):
    error = OSError(_lib.ostrevel_status_errno(status), status_text(status),
                    path)
    error.status = status
    return error


def _sized(record_type):
    record = record_type()
    record.struct_size = ctypes.sizeof(record_type)
    return record


def _nanoseconds(timestamp):
    return timestamp.seconds * 1000000000 + timestamp.nanoseconds


def _stat_result(record):
    """An os.stat_result of a full record, with the host's device numbers."""
    times = [_nanoseconds(t) for t in (record.atime, record.mtime,
                                       record.ctime)]
    extra = {
        "st_atime": times[0] / 1e9, "st_mtime": times[1] / 1e9,
        "st_ctime": times[2] / 1e9, "st_atime_ns": times[0],
        "st_mtime_ns": times[1], "st_ctime_ns": times[2],
        "st_blocks": record.blocks, "st_blksize": record.blksize,
        "st_rdev": os.makedev(record.rdevMajor, record.rdevMinor),
    }
    return os.stat_result(
        (record.mode, record.ino, os.makedev(record.devMajor, record.devMinor),
         record.nlink, record.uid, record.gid, record.size,
         times[0] // 1000000000, times[1] // 1000000000,
         times[2] // 1000000000), extra)


class DirEntry:
    """One entry of Client.scandir, as os.DirEntry: its own record (a link
    not followed) came with the listing."""

    __slots__ = ("name", "path", "_client", "_lstat", "_stat")

    def __init__(self, client, name, path, lstat):
        self.name, self.path = name, path
        self._client, self._lstat, self._stat = client, lstat, None

    def inode(self):
        return self._lstat.st_ino

    def is_symlink(self):
        return _stat.S_ISLNK(self._lstat.st_mode)

    def stat(self, *, follow_symlinks=True):
        if not follow_symlinks or not self.is_symlink():
            return self._lstat
        if self._stat is None:
            self._stat = self._client.stat(self.path)
        return self._stat

    def _is(self, test, follow_symlinks):
        try:
            return test(self.stat(follow_symlinks=follow_symlinks).st_mode)
        except FileNotFoundError:
            return False

    def is_dir(self, *, follow_symlinks=True):
        return self._is(_stat.S_ISDIR, follow_symlinks)

    def is_file(self, *, follow_symlinks=True):
        return self._is(_stat.S_ISREG, follow_symlinks)

    def __fspath__(self):
        return self.path

    def __repr__(self):
        return "<ostrevel.DirEntry %r>" % (self.name,)


WatchedRoot = collections.namedtuple(
    "WatchedRoot", "path whole lost directories files memory")
ChangedPath = collections.namedtuple("ChangedPath", "path flags")
ChangeSet = collections.namedtuple("ChangeSet", "token everything paths")


class Client:
    """A connection to the server, made at once. One thread at a time per
    client: use one client per thread. `timeout` (seconds) bounds each
    request."""

    def __init__(self, timeout=5.0, port_name=None):
        self._client = _lib.ostrevel_client_new(int(timeout * 1e6))
        if not self._client:
            raise MemoryError("cannot make an ostrevel client")
        status = _lib.ostrevel_connect(
            self._client, None if port_name is None else port_name.encode())
        if status != _OK:
            self.close()
            error = _error(status)
            error.strerror += ": no server in " + runtime_directory()
            raise error

    def close(self):
        if self._client:
            _lib.ostrevel_client_free(self._client)
            self._client = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        self.close()

    def _check(self, status, path=None):
        if status != _OK:
            raise _error(status, path)

    def stat(self, path):
        """The full record of the node `path` leads to, every link followed,
        as os.stat gives it: every change completed before the call is in
        it."""
        record = _sized(_FullRecord)
        self._check(_lib.ostrevel_get_full(self._client, _bytes(path),
                                           ctypes.byref(record)), path)
        return _stat_result(record)

    def lstat(self, path):
        """The record of `path` itself, a final link not followed, as
        os.lstat gives it: from the listing of its directory."""
        raw = os.path.normpath(_bytes(path))
        directory, name = os.path.split(raw)
        if name in (b"", b".", b".."):
            return self.stat(path)
        for entry in self._listing(directory or b".", path):
            if entry[0] == name:
                return entry[1]
        raise _error(-2147483648 + 0x6003, path)

    def stat_many(self, paths):
        """os.stat_result or OSError for each path, in their order, in as
        few requests as the server's limits allow."""
        count = len(paths)
        asked = (ctypes.c_char_p * count)(*[_bytes(p) for p in paths])
        statuses = (ctypes.c_int32 * count)()
        records = (_FullRecord * count)()
        for record in records:
            record.struct_size = ctypes.sizeof(_FullRecord)
        self._check(_lib.ostrevel_stat_many(self._client, asked, count,
                                            statuses, records))
        return [_stat_result(records[i]) if statuses[i] == _OK
                else _error(statuses[i], paths[i]) for i in range(count)]

    def _listing(self, directory, path):
        """(name bytes, os.stat_result or None) of each entry of a listing
        with records, "." and ".." among them."""
        status = ctypes.c_int32()
        listing = ctypes.c_void_p()
        self._check(_lib.ostrevel_read_directory_full(
            self._client, _bytes(directory), ctypes.byref(status),
            ctypes.byref(listing)), path)
        self._check(status.value, path)
        try:
            entries = []
            for i in range(_lib.ostrevel_listing_count(listing)):
                entry = _sized(_Entry)
                record = _sized(_FullRecord)
                record_status = ctypes.c_int32()
                _lib.ostrevel_listing_entry(listing, i, ctypes.byref(entry))
                _lib.ostrevel_listing_record(listing, i,
                                             ctypes.byref(record_status),
                                             ctypes.byref(record))
                entries.append((entry.name, _stat_result(record)
                                if record_status.value == _OK else None))
            return entries
        finally:
            _lib.ostrevel_listing_free(listing)

    def scandir(self, path="."):
        """The entries of the directory `path`, as os.scandir gives them
        ("." and ".." left out), each with its own record, in one
        request."""
        prefix = _bytes(path)
        if not prefix.endswith(b"/"):
            prefix += b"/"
        for name, record in self._listing(path, path):
            if name in (b".", b"..") or record is None:
                continue
            yield DirEntry(self, _text(name, path), _text(prefix + name, path),
                           record)

    def walk_entries(self, top, unique_nodes=False):
        """(path, depth, os.stat_result or OSError, listing error or None)
        of `top` and of everything below it, each directory before what is
        in it, never through a link, from one request for the whole tree."""
        visited = []

        def visit(pointer, context):
            entry = pointer.contents
            path = _text(entry.path, top)
            record = (_stat_result(entry.record.contents)
                      if entry.status == _OK else _error(entry.status, path))
            listed = (None if entry.list_status == _OK
                      else _error(entry.list_status, path))
            visited.append((path, entry.depth, record, listed))
            return 0

        callback = _WALK_CALLBACK(visit)
        self._check(_lib.ostrevel_walk(self._client, _bytes(top),
                                       1 if unique_nodes else 0, callback,
                                       None), top)
        return visited

    def walk(self, top, topdown=True, onerror=None, followlinks=False):
        """os.walk over the server: (dirpath, dirnames, filenames) of `top`
        and of every directory below it; with topdown, dirnames may be
        pruned in place. The tree comes in one request; links to
        directories are named in dirnames and, with followlinks, walked."""
        below = collections.defaultdict(list)
        errors = {}
        records = {}
        for path, depth, record, listed in self.walk_entries(top):
            if depth > 0:
                below[os.path.dirname(path)].append(path)
            records[path] = record
            if listed is not None:
                errors[path] = listed
        if isinstance(records.get(top), OSError) or top in errors:
            if onerror is not None:
                onerror(errors.get(top, records.get(top)))
            return
        yield from self._walk_directory(top, below, records, errors, topdown,
                                        onerror, followlinks)

    def _walk_directory(self, top, below, records, errors, topdown, onerror,
                        followlinks):
        dirnames, filenames = [], []
        for path in below.get(top, ()):
            record = records[path]
            name = os.path.basename(path)
            is_dir = (not isinstance(record, OSError) and
                      _stat.S_ISDIR(record.st_mode))
            if (not is_dir and not isinstance(record, OSError) and
                    _stat.S_ISLNK(record.st_mode)):
                try:
                    is_dir = _stat.S_ISDIR(self.stat(path).st_mode)
                except OSError:
                    is_dir = False
            (dirnames if is_dir else filenames).append(name)
        if topdown:
            yield top, dirnames, filenames
        for name in dirnames:
            path = os.path.join(top, name)
            record = records[path]
            if not isinstance(record, OSError) and _stat.S_ISLNK(
                    record.st_mode):
                if followlinks:
                    yield from self.walk(path, topdown, onerror, followlinks)
                continue
            if path in errors:
                if onerror is not None:
                    onerror(errors[path])
                continue
            yield from self._walk_directory(path, below, records, errors,
                                            topdown, onerror, followlinks)
        if not topdown:
            yield top, dirnames, filenames

    def info(self):
        """The server's version and counters, -1 where it reports none."""
        info = _sized(_ServerInfo)
        self._check(_lib.ostrevel_info(self._client, ctypes.byref(info)))
        counters = {name: getattr(info, name)
                    for name, _ in _ServerInfo._fields_[2:]}
        counters["version"] = info.version.decode()
        return counters

    def watch(self, root):
        """Reads the tree under `root` into the server and keeps it there,
        watched and journaled, until unwatch; its first token. OSError
        (errno EMFILE) names the host limit that refused it."""
        status = ctypes.c_int32()
        while True:
            progress = _sized(_WatchProgress)
            self._check(_lib.ostrevel_watch(self._client, _bytes(root),
                                            ctypes.byref(status),
                                            ctypes.byref(progress)), root)
            if status.value == _NO_MORE_FDS and progress.limit != 0:
                error = _error(status.value, root)
                error.strerror += ": out of %s (limit %d)" % (
                    "open descriptors" if progress.limit == 1
                    else "inotify watches", progress.limitValue)
                raise error
            self._check(status.value, root)
            if progress.done:
                return progress.token.decode()

    def unwatch(self, root):
        status = ctypes.c_int32()
        self._check(_lib.ostrevel_unwatch(self._client, _bytes(root),
                                          ctypes.byref(status)), root)
        self._check(status.value, root)

    def watches(self):
        """The watched roots, each a WatchedRoot."""
        watches = ctypes.c_void_p()
        self._check(_lib.ostrevel_list_watches(self._client,
                                               ctypes.byref(watches)))
        try:
            roots = []
            for i in range(_lib.ostrevel_watches_count(watches)):
                root = _sized(_WatchedRoot)
                _lib.ostrevel_watches_root(watches, i, ctypes.byref(root))
                roots.append(WatchedRoot(os.fsdecode(root.path),
                                         bool(root.whole), bool(root.lost),
                                         root.directories, root.files,
                                         root.memory))
            return roots
        finally:
            _lib.ostrevel_watches_free(watches)

    def changes(self, root, token=""):
        """What may have changed under `root` since `token` ("": anything),
        every change completed before the call included: a ChangeSet of
        the next token, `everything` and the ChangedPaths (relative to
        root, "." for root itself)."""
        status = ctypes.c_int32()
        changes = ctypes.c_void_p()
        self._check(_lib.ostrevel_changes_since(
            self._client, _bytes(root), token.encode(), ctypes.byref(status),
            ctypes.byref(changes)), root)
        self._check(status.value, root)
        try:
            paths = []
            for i in range(_lib.ostrevel_changes_count(changes)):
                path = _sized(_ChangedPath)
                _lib.ostrevel_changes_path(changes, i, ctypes.byref(path))
                paths.append(ChangedPath(_text(path.path, root), path.flags))
            return ChangeSet(_lib.ostrevel_changes_token(changes).decode(),
                             bool(_lib.ostrevel_changes_everything(changes)),
                             paths)
        finally:
            _lib.ostrevel_changes_free(changes)
