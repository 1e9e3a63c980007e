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

// A time to the nanosecond.
struct Timestamp {
  std::int64_t seconds = 0;       // since the epoch
  std::uint32_t nanoseconds = 0;  // 0 to 999999999
};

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
