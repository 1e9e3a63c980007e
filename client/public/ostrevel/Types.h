// The records and status codes of ostrevel's C++ layer, <ostrevel/Client.h>.
// Their fields have the names of those of the C records of
// <ostrevel/ostrevel.h>, so that one copy of each serves both ways.
//
// It brings in standard headers and <ostrevel/ostrevel.h> only, and
// declares nothing outside namespace ostrevel but the ostrevel_ names of
// that header, and no macros. (Hence no include guard either: a guard is a
// macro.)
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <ostrevel/ostrevel.h>

namespace ostrevel {

// A status code: kOk (0) or a negative code. The server's codes travel on
// the wire and never change (docs/status-codes.md lists them all); those a
// client meets most often are named here.
using status_t = std::int32_t;

inline constexpr status_t kOk = ostrevel_ok;
inline constexpr status_t kError = ostrevel_error;
inline constexpr status_t kNoMemory = ostrevel_no_memory;
inline constexpr status_t kIoError = ostrevel_io_error;
inline constexpr status_t kPermissionDenied = ostrevel_permission_denied;
inline constexpr status_t kBadValue = ostrevel_bad_value;
inline constexpr status_t kNameNotFound = ostrevel_name_not_found;
inline constexpr status_t kTimedOut = ostrevel_timed_out;
inline constexpr status_t kInterrupted = ostrevel_interrupted;
inline constexpr status_t kNoInit = ostrevel_no_init;
inline constexpr status_t kBadData = ostrevel_bad_data;
inline constexpr status_t kBadPortId = ostrevel_bad_port_id;
inline constexpr status_t kEntryNotFound = ostrevel_entry_not_found;
inline constexpr status_t kNameTooLong = ostrevel_name_too_long;
inline constexpr status_t kNotADirectory = ostrevel_not_a_directory;
inline constexpr status_t kNoMoreFds = ostrevel_no_more_fds;
inline constexpr status_t kLinkLimit = ostrevel_link_limit;
// The server's answer for a path its cache does not answer for (a file
// system that reports no changes). Client makes the call itself and never
// hands this status to its caller.
inline constexpr status_t kNotCached = ostrevel_no_memory + 0x6100;

// The errno value nearest to a status code: ENOENT for kEntryNotFound,
// ETIMEDOUT for kTimedOut, ECONNREFUSED for kNameNotFound (no server); 0
// for kOk, EIO for a code without a near one.
inline int to_errno(status_t status) {
  return ostrevel_status_errno(status);
}
// The same as a std::error_code of the generic category, which compares
// equal to std::errc values: `make_error_code(status) ==
// std::errc::no_such_file_or_directory`.
inline std::error_code make_error_code(status_t status) {
  return std::error_code(to_errno(status), std::generic_category());
}

// The type of a node, from the `mode` of its record.
enum class FileType {
  kUnknown = ostrevel_type_unknown,
  kRegular = ostrevel_type_regular,
  kDirectory = ostrevel_type_directory,
  kSymlink = ostrevel_type_symlink,
  kBlockDevice = ostrevel_type_block_device,
  kCharacterDevice = ostrevel_type_character_device,
  kFifo = ostrevel_type_fifo,
  kSocket = ostrevel_type_socket,
};
inline FileType file_type(std::uint32_t mode) {
  return FileType(ostrevel_file_type(mode));
}

// `directory` and `name` joined by one "/" (none added after a "/" or to
// an empty `directory`); `name` alone when it is absolute.
inline std::string join_path(const std::string& directory,
                             const std::string& name) {
  std::string joined(
      ostrevel_path_join(nullptr, 0, directory.c_str(), name.c_str()), '\0');
  ostrevel_path_join(joined.data(), joined.size() + 1, directory.c_str(),
                     name.c_str());
  return joined;
}

// A stat record as the server answers it: the node that a path finally leads
// to, every link followed. Times are whole seconds since the epoch; `dev`
// is the device number in the record's 32-bit encoding (docs/stat-record.md).
struct StatRecord {
  std::int32_t dev = 0;
  std::int64_t ino = 0;
  std::uint32_t mode = 0;
  std::int32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int32_t rdev = 0;
  std::uint32_t blksize = 0;
  std::int32_t atime = 0;
  std::int32_t mtime = 0;
  std::int32_t ctime = 0;
  std::int32_t crtime = 0;
};

// One record of a directory listing.
struct DirectoryEntry {
  std::string name;
  std::int32_t device = 0;        // the entry's node
  std::int32_t parentDevice = 0;  // the listed directory
  std::int64_t node = 0;
  std::int64_t parentNode = 0;
};

// How fresh an answer of Client::Stat must be (docs/consistency.md).
enum class Freshness {
  // Every change completed before the call is in the answer
  // (read-your-writes). Read from the memory the server shares with its
  // user's processes, without a round trip, when the path is there and no
  // notification is on its way to the server's cache (one system call, to
  // look); asked otherwise, and the server then waits for them.
  kCached = ostrevel_cached,
  // Every change completed before the call is in the answer: always
  // asked, at the cost of a round trip.
  kFresh = ostrevel_fresh,
  // What the server's cache holds at the call, read from shared memory
  // without a system call when the path is there; asked otherwise. A
  // change completed just before the call may not be in it yet: it lags
  // for as long as the server takes to apply its notification.
  kLagging = ostrevel_lagging,
};

// A time to the nanosecond, ordered as time goes.
struct Timestamp {
  std::int64_t seconds = 0;       // since the epoch
  std::uint32_t nanoseconds = 0;  // 0 to 999999999
};

// -1, 0 or 1 as `a` is earlier than, the same as or later than `b`.
inline int compare(const Timestamp& a, const Timestamp& b) {
  const ostrevel_timestamp x = {a.seconds, a.nanoseconds};
  const ostrevel_timestamp y = {b.seconds, b.nanoseconds};
  return ostrevel_timestamp_compare(&x, &y);
}
inline bool operator==(const Timestamp& a, const Timestamp& b) {
  return compare(a, b) == 0;
}
inline bool operator!=(const Timestamp& a, const Timestamp& b) {
  return compare(a, b) != 0;
}
inline bool operator<(const Timestamp& a, const Timestamp& b) {
  return compare(a, b) < 0;
}
inline bool operator>(const Timestamp& a, const Timestamp& b) {
  return compare(a, b) > 0;
}
inline bool operator<=(const Timestamp& a, const Timestamp& b) {
  return compare(a, b) <= 0;
}
inline bool operator>=(const Timestamp& a, const Timestamp& b) {
  return compare(a, b) >= 0;
}

// The full record of a node: everything the host's statx reports, every
// time to the nanosecond (docs/protocol.md, "The full record"). The server
// does not keep `atime` fresh.
struct FullStatRecord {
  std::uint32_t devMajor = 0;
  std::uint32_t devMinor = 0;
  std::int64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int64_t blocks = 0;  // in units of 512 bytes
  std::uint32_t rdevMajor = 0;
  std::uint32_t rdevMinor = 0;
  std::uint32_t blksize = 0;
  bool hasBirthTime = false;  // when false, `btime` is zero
  Timestamp atime;
  Timestamp mtime;
  Timestamp ctime;
  Timestamp btime;
};

// One record of a listing with full records: the entry as a listing names
// it, and its record.
struct FullDirectoryEntry : DirectoryEntry {
  status_t status = kOk;  // of reading `record`
  // The entry's own node, a final link not followed; zero unless `status`
  // is kOk.
  FullStatRecord record;
};

// The answer for one path of Client::StatMany.
struct PathStat {
  status_t status = kOk;
  FullStatRecord record;  // zero unless `status` is kOk
};

// The host limits that can refuse a watched root.
enum class Limit {
  kNone = ostrevel_limit_none,
  kDescriptors = ostrevel_limit_descriptors,
  kInotifyWatches = ostrevel_limit_inotify_watches,
};

// How far a root's reading came (Client::Watch).
struct WatchProgress {
  bool done = false;          // held whole: `token` is its first token
  std::int64_t directories = 0;
  std::int64_t files = 0;     // every other node
  std::int64_t memory = 0;    // resident bytes the server took to read it
  std::string token;
  // With kNoMoreFds: the limit that refused it, and its value.
  Limit limit = Limit::kNone;
  std::int64_t limitValue = -1;
};

// A root the server watches, and what it costs.
struct WatchedRoot {
  std::string path;
  bool whole = false;  // read whole; false while it is being read
  bool lost = false;   // could no longer be held whole (a host limit)
  std::int64_t directories = 0;  // one inotify watch and descriptor each
  std::int64_t files = 0;
  std::int64_t memory = 0;
};

// The flags of a changed path.
inline constexpr std::uint8_t kChangedDirectory = ostrevel_changed_directory;
// Maybe a directory.
inline constexpr std::uint8_t kChangedUnknownKind =
    ostrevel_changed_unknown_kind;
inline constexpr std::uint8_t kChangedRecord =  // its record only
    ostrevel_changed_record;
inline constexpr std::uint8_t kChangedEntries =  // its names only
    ostrevel_changed_entries;

// A path under a root that may have changed, relative to the root ("."
// for the root itself).
struct ChangedPath {
  std::string path;
  std::uint8_t flags = 0;
};

// The answer of a since-query: the token to ask with next time, and either
// `everything` (a fresh instance: any path may have changed) or every path
// that may have changed, each once.
struct ChangeSet {
  std::string token;
  bool everything = false;
  std::vector<ChangedPath> paths;
};

// A node a walk visits (Client::Walk): the root first, then every entry
// below it, each directory before what is in it; "." and ".." never.
struct WalkEntry {
  std::string path;  // the root as given, then the root, "/" and the rest
  std::string name;  // the last name of `path`
  int depth = 0;     // 0 for the root, 1 for what is in it, ...
  status_t status = kOk;  // of reading `record`; zero record unless kOk
  // A directory's: the status of listing it; what is in it is visited only
  // when this is kOk. kOk for every other node.
  status_t listStatus = kOk;
  FullStatRecord record;  // the entry's own node, a link not followed
};

// The server's version and counters, as the info request answers them. A
// counter that the server does not report (an older one) is -1.
struct ServerInfo {
  std::string version;
  std::int64_t uptime = -1;  // microseconds since the server started
  std::int64_t cachedNodes = -1;
  std::int64_t cachedEntries = -1;
  std::int64_t completeDirectories = -1;  // listed whole and kept so
  std::int64_t watchedNodes = -1;         // one inotify watch each
  std::int64_t watchLimit = -1;           // the server's own limit of them
  std::int64_t inotifyWatchLimit = -1;    // max_user_watches, or lower
  std::int64_t openDescriptors = -1;
  std::int64_t descriptorLimit = -1;      // the server's soft limit
  std::int64_t residentBytes = -1;
  std::int64_t requestsServed = -1;       // before this one
  std::int64_t notificationsApplied = -1;
  std::int64_t rescans = -1;              // after lost notifications
  std::int64_t descriptorLimitHits = -1;
  std::int64_t inotifyWatchLimitHits = -1;
  std::int64_t watchedRoots = -1;      // roots held whole, or being read
  std::int64_t watchedRootNodes = -1;  // the nodes found under them
  std::int64_t journalRecords = -1;    // changes the journal holds
  std::int64_t journalBytes = -1;      // the memory they take
  std::int64_t journalByteLimit = -1;  // the most they may take
};

// The copies between these records and the C ones of <ostrevel/ostrevel.h>,
// either way: the fields the two share by name, which are all but
// `struct_size` and the strings.
namespace fields {

// The fields the stat record and the full record share.
template <typename From, typename To>
void copy_node(const From& from, To* to) {
  to->ino = from.ino;
  to->mode = from.mode;
  to->nlink = from.nlink;
  to->uid = from.uid;
  to->gid = from.gid;
  to->size = from.size;
  to->blksize = from.blksize;
}

template <typename From, typename To>
void copy_stat(const From& from, To* to) {
  copy_node(from, to);
  to->dev = from.dev;
  to->rdev = from.rdev;
  to->atime = from.atime;
  to->mtime = from.mtime;
  to->ctime = from.ctime;
  to->crtime = from.crtime;
}

template <typename From, typename To>
void copy_timestamp(const From& from, To* to) {
  to->seconds = from.seconds;
  to->nanoseconds = from.nanoseconds;
}

template <typename From, typename To>
void copy_full(const From& from, To* to) {
  copy_node(from, to);
  to->devMajor = from.devMajor;
  to->devMinor = from.devMinor;
  to->blocks = from.blocks;
  to->rdevMajor = from.rdevMajor;
  to->rdevMinor = from.rdevMinor;
  to->hasBirthTime = from.hasBirthTime;
  copy_timestamp(from.atime, &to->atime);
  copy_timestamp(from.mtime, &to->mtime);
  copy_timestamp(from.ctime, &to->ctime);
  copy_timestamp(from.btime, &to->btime);
}

template <typename From, typename To>
void copy_entry_identity(const From& from, To* to) {
  to->device = from.device;
  to->parentDevice = from.parentDevice;
  to->node = from.node;
  to->parentNode = from.parentNode;
}

template <typename From, typename To>
void copy_counters(const From& from, To* to) {
  to->uptime = from.uptime;
  to->cachedNodes = from.cachedNodes;
  to->cachedEntries = from.cachedEntries;
  to->completeDirectories = from.completeDirectories;
  to->watchedNodes = from.watchedNodes;
  to->watchLimit = from.watchLimit;
  to->inotifyWatchLimit = from.inotifyWatchLimit;
  to->openDescriptors = from.openDescriptors;
  to->descriptorLimit = from.descriptorLimit;
  to->residentBytes = from.residentBytes;
  to->requestsServed = from.requestsServed;
  to->notificationsApplied = from.notificationsApplied;
  to->rescans = from.rescans;
  to->descriptorLimitHits = from.descriptorLimitHits;
  to->inotifyWatchLimitHits = from.inotifyWatchLimitHits;
  to->watchedRoots = from.watchedRoots;
  to->watchedRootNodes = from.watchedRootNodes;
  to->journalRecords = from.journalRecords;
  to->journalBytes = from.journalBytes;
  to->journalByteLimit = from.journalByteLimit;
}

}  // namespace fields

}  // namespace ostrevel
