// The wire records between the server and its clients. Every message is one
// port message; integers are in host byte order; no field is aligned to more
// than 4 bytes, so 64-bit fields may sit on any 4-byte boundary. The layout
// is fixed: clients in other languages read these offsets (docs/protocol.md).
#ifndef WIRE_PROTOCOL_H
#define WIRE_PROTOCOL_H

#include <cstddef>

#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

// The name of the server's request port.
#define OSTREVEL_PORT_NAME "ostrevel_port"

enum {
  kStatCommand = 0,
  kReadDirCommand = 1,
  // Far from the two above and from small numbers, so that a stray or
  // corrupted command is never taken for one of these; every other value
  // stays an unknown command.
  kReadDirFullCommand = 0x4f530002,  // a listing with the full records
  kStatManyCommand = 0x4f530003,     // the full records of many paths
  kWatchCommand = 0x4f530004,        // hold a tree whole and journal it
  kUnwatchCommand = 0x4f530005,      // stop holding a watched root
  kWatchesCommand = 0x4f530006,      // the watched roots and their costs
  kSinceCommand = 0x4f530007,        // what changed under a root since a token
  kReadTreeCommand = 0x4f530008,     // a whole subtree's listings, with records
  // A probe of the server's queue of notifications, for the stat table's
  // readers (docs/protocol.md, "Event-probe reply").
  kEventProbeCommand = 0x4f530010,
  // Hands the server the end of a channel for this client's later
  // requests (docs/protocol.md, "Channel request"). Not next to another
  // command, so that a command one off is never taken for it.
  kChannelCommand = 0x4f530020,
  // The bytes "info" read as a number: far from the small values, and from
  // any a path-carrying request would use.
  kInfoCommand = 0x6f666e69,
  // Asks for the shared stat table (docs/protocol.md): the bytes "stab"
  // read as a number, like the info request's.
  kStatTableCommand = 0x62617473,
};

// The longest path a request can carry, without its terminator.
const size_t kMaxRequestPathLength = 1023;
// The fewest bytes a request is answered for: the two 32-bit fields and a
// one-character path with its terminator.
const size_t kMinRequestSize = 10;

// A many-stats request carries at most this many paths, in at most this
// many bytes; a longer one is refused as a whole.
const size_t kMaxStatManyPaths = 65536;
const size_t kMaxStatManyRequestSize =
    8 + kMaxStatManyPaths * (kMaxRequestPathLength + 1);

#pragma pack(push, 4)

// Request body, client to server (message code ignored). A message may end
// anywhere after the path's terminator.
struct ostrevel_request {
  port_id reply_port;
  int32 command;
  char path[kMaxRequestPathLength + 1];
};

// Stat reply body (message code 0), always 64 bytes. `stat` carries nothing
// unless `status` is B_OK.
struct stat_reply {
  status_t status;
  platform::stat stat;
};

// One directory record of a read-directory reply. The name and its NUL start
// at offset 26 and run past the end of this declaration; padding up to
// d_reclen follows. Only the fixed fields are read or written through the
// structure; the name is copied at kDirentNameOffset.
struct ostrevel_dirent {
  platform::dev_t d_dev;   // device of the entry's node
  platform::dev_t d_pdev;  // device of the listed directory
  platform::ino_t d_ino;   // inode of the entry's node
  platform::ino_t d_pino;  // inode of the listed directory
  uint16 d_reclen;         // the whole record, a multiple of 4
  char d_name[2];
};

// Read-directory reply body (message code 0): 16 bytes plus the records.
// The records start at `entries`, back to back; four reserved bytes follow
// the last one. With no records (an error, or nothing listed) the body is
// exactly sizeof(read_dir_reply), and `entries` is the reserved tail.
struct read_dir_reply {
  status_t status;
  int32 entry_count;
  uint8 reserved[4];
  uint8 entries[4];
};

// Stat-table reply body (message code 0), always 16 bytes. When `status`
// is B_OK the message carries the table's shared memory (docs/ports.md,
// flags 0x4), and `generation` is the table's; otherwise no memory comes
// and `generation` is 0.
struct stat_table_reply {
  status_t status;
  uint32 reserved;
  uint64 generation;
};

// Event-probe reply body (message code 0), always 8 bytes. When `status` is
// B_OK the message carries the probe (docs/ports.md, flags 0x4): an epoll
// instance, readable while the kernel queues notifications the server has
// not read.
struct event_probe_reply {
  status_t status;
  uint32 reserved;
};

// Channel reply body (command kChannelCommand, message code 0), sent over
// the channel itself once the server holds it; a refused end is closed
// without a reply.
struct channel_reply {
  status_t status;
  uint32 reserved;
};

// The start of both replies that carry full records (message code 0): the
// status of the request and the number of records that follow. With an
// error status the count is 0 and the body is exactly these 8 bytes.
struct full_reply_header {
  status_t status;
  int32 count;
};

// One record of a full read-directory reply (command kReadDirFullCommand):
// the fields of ostrevel_dirent, the status of the entry's full record, the
// record (all zero unless d_status is B_OK), then the name and its NUL at
// kFullDirentNameOffset, and zero padding up to d_reclen.
struct ostrevel_full_dirent {
  platform::dev_t d_dev;        // device of the entry's node
  platform::dev_t d_pdev;       // device of the listed directory
  platform::ino_t d_ino;        // inode of the entry's node
  platform::ino_t d_pino;       // inode of the listed directory
  uint16 d_reclen;              // the whole record, a multiple of 4
  uint16 d_reserved;            // zero
  status_t d_status;            // of reading d_stat
  platform::full_stat d_stat;   // the entry's own node, links not followed
  char d_name[4];
};

// Read-tree reply body (command kReadTreeCommand, message code 0): this
// header, then `directory_count` directories, each a tree_directory record
// followed by its `count` ostrevel_full_dirent records. A directory comes
// before the directories below it (depth first, in its listing's order);
// the first is the one asked. With an error status both counts are 0 and
// the body is exactly these 16 bytes.
struct tree_reply_header {
  status_t status;
  int32 directory_count;
  int64 entry_count;  // every directory's count, summed
};

// One directory of a read-tree reply: `record_length` bytes with its path
// relative to the one asked ("." for that one) and its NUL at
// kTreeDirectoryPathOffset, zero-padded to a multiple of 4. `status` is
// that of listing it; unless it is B_OK (B_NOT_CACHED: ask the file system
// for it and what is below it), `count` is 0.
struct tree_directory {
  uint32 record_length;
  status_t status;
  int32 count;
  char path[4];
};

// A read-tree reply holds at most this many entries, in at most this many
// bytes; a larger tree is refused as a whole with tree_too_large_status(),
// and is to be read a subtree at a time.
const int64 kMaxTreeEntries = 2000000;
const size_t kMaxTreeReplySize = size_t(384) << 20;

// One record of a many-stats reply (command kStatManyCommand), one per path
// of the request, in order. `stat` is all zero unless `status` is B_OK.
struct stat_many_record {
  status_t status;
  platform::full_stat stat;
};

// The counters of an info reply, in the order of info_reply::counters. New
// counters are appended; a client reads `counter_count` of them.
enum {
  kInfoUptime,                // microseconds since the server started
  kInfoCachedNodes,
  kInfoCachedEntries,
  kInfoCompleteDirectories,   // directories listed whole and kept so
  kInfoWatchedNodes,          // one inotify watch each
  kInfoWatchLimit,            // the server's own limit of watched nodes
  kInfoInotifyWatchLimit,     // fs.inotify.max_user_watches; -1 unknown
  kInfoOpenDescriptors,
  kInfoDescriptorLimit,       // the soft limit of open files; -1 none
  kInfoResidentBytes,         // -1 unknown
  kInfoRequestsServed,        // requests answered before this one
  kInfoNotificationsApplied,  // node-monitoring messages applied to the cache
  kInfoRescans,               // rescans after lost notifications
  kInfoDescriptorLimitHits,   // host calls refused for want of a descriptor
  kInfoInotifyWatchLimitHits, // watches refused by the kernel's limit
  kInfoWatchedRoots,          // roots held whole, or being read
  kInfoWatchedRootNodes,      // nodes found under them when they were read
  kInfoJournalRecords,        // changes the journal holds
  kInfoJournalBytes,          // the memory they take
  kInfoJournalByteLimit,      // the most they may take
  kInfoCounterCount
};

const size_t kInfoVersionSize = 16;

// Info reply body (message code 0): the status (always B_OK), the number
// of counters, the server's version (NUL-terminated, NUL-padded) and the
// counters, each a signed 64-bit number.
struct info_reply {
  status_t status;
  uint32 counter_count;
  char version[kInfoVersionSize];
  int64 counters[kInfoCounterCount];
};

// The longest token a reply carries, without its terminator.
const size_t kMaxTokenLength = 63;

// Watch reply body (message code 0), always 112 bytes. `done` is 1 once
// the root is held whole, 0 while its tree is still being read (ask again
// to go on). `limit` names the host limit that refused it (status
// B_NO_MORE_FDS): 1 open descriptors, 2 inotify watches, 0 none;
// `limit_value` is that limit's value. `token` (NUL-terminated) is the
// journal's position once the root is whole, else empty.
struct watch_reply {
  status_t status;
  int32 done;
  int32 limit;
  int32 reserved;
  int64 limit_value;
  int64 directories;  // read so far
  int64 files;        // every other node found
  int64 memory;       // resident bytes the reading added
  char token[kMaxTokenLength + 1];
};

enum {
  kLimitNone = 0,
  kLimitDescriptors = 1,
  kLimitInotifyWatches = 2,
};

// Watches reply body (message code 0): this header, then `count` records
// of watches_record, each followed by its path and NUL, padded with zeros
// to a multiple of 8 (`record_length` counts all of it). The unwatch reply
// is the header alone, `count` 0.
struct watches_reply_header {
  status_t status;
  uint32 count;
};

struct watches_record {
  uint32 record_length;
  uint32 flags;  // bit 0: held whole; bit 1: could no longer be held
  int64 directories;
  int64 files;
  int64 memory;
  // The root's path follows.
};

// The flags of one path of a since reply.
enum {
  kChangeDirectory = 0x1,    // the path is a directory's
  kChangeUnknownKind = 0x2,  // it may be a directory's or another node's
  kChangeRecord = 0x4,       // only its node's record changed, not its name
  kChangeEntries = 0x8,      // a directory reported for its list of names
};

// Since reply body (message code 0): this header, then, with B_OK, the new
// token and its NUL, then `count` paths, each one byte of flags (kChange*)
// followed by the path relative to the root and its NUL. `everything` 1:
// a fresh instance, every path may have changed, and no path follows.
struct since_reply_header {
  status_t status;
  uint32 everything;
  uint32 count;
  uint32 token_length;
};

#pragma pack(pop)

static_assert(sizeof(watch_reply) == 112);
static_assert(offsetof(watch_reply, limit_value) == 16);
static_assert(offsetof(watch_reply, directories) == 24);
static_assert(offsetof(watch_reply, token) == 48);
static_assert(sizeof(watches_reply_header) == 8);
static_assert(sizeof(watches_record) == 32);
static_assert(offsetof(watches_record, directories) == 8);
static_assert(sizeof(since_reply_header) == 16);

const size_t kInfoReplyHeaderSize = offsetof(info_reply, counters);

const size_t kDirentNameOffset = offsetof(ostrevel_dirent, d_name);
const size_t kReadDirReplyHeaderSize = offsetof(read_dir_reply, entries);
const size_t kReadDirReplyTailSize = 4;
const size_t kEmptyReadDirReplySize = sizeof(read_dir_reply);

const size_t kFullDirentNameOffset = offsetof(ostrevel_full_dirent, d_name);
const size_t kTreeDirectoryPathOffset = offsetof(tree_directory, path);
// The fewest bytes of a many-stats request: the reply port and the command.
const size_t kStatManyHeaderSize = offsetof(ostrevel_request, path);

static_assert(offsetof(ostrevel_request, reply_port) == 0);
static_assert(offsetof(ostrevel_request, command) == 4);
static_assert(offsetof(ostrevel_request, path) == 8);
static_assert(sizeof(ostrevel_request) == 1032);

static_assert(sizeof(platform::stat) == 60);
static_assert(offsetof(platform::stat, st_dev) == 0);
static_assert(offsetof(platform::stat, st_ino) == 4);
static_assert(offsetof(platform::stat, st_mode) == 12);
static_assert(offsetof(platform::stat, st_nlink) == 16);
static_assert(offsetof(platform::stat, st_uid) == 20);
static_assert(offsetof(platform::stat, st_gid) == 24);
static_assert(offsetof(platform::stat, st_size) == 28);
static_assert(offsetof(platform::stat, st_rdev) == 36);
static_assert(offsetof(platform::stat, st_blksize) == 40);
static_assert(offsetof(platform::stat, st_atime) == 44);
static_assert(offsetof(platform::stat, st_mtime) == 48);
static_assert(offsetof(platform::stat, st_ctime) == 52);
static_assert(offsetof(platform::stat, st_crtime) == 56);

static_assert(offsetof(stat_reply, status) == 0);
static_assert(offsetof(stat_reply, stat) == 4);
static_assert(sizeof(stat_reply) == 64);

static_assert(offsetof(ostrevel_dirent, d_dev) == 0);
static_assert(offsetof(ostrevel_dirent, d_pdev) == 4);
static_assert(offsetof(ostrevel_dirent, d_ino) == 8);
static_assert(offsetof(ostrevel_dirent, d_pino) == 16);
static_assert(offsetof(ostrevel_dirent, d_reclen) == 24);
static_assert(offsetof(ostrevel_dirent, d_name) == 26);
static_assert(alignof(ostrevel_dirent) == 4);

static_assert(offsetof(stat_table_reply, status) == 0);
static_assert(offsetof(stat_table_reply, generation) == 8);
static_assert(sizeof(stat_table_reply) == 16);

static_assert(offsetof(channel_reply, status) == 0);
static_assert(sizeof(channel_reply) == 8);

static_assert(offsetof(event_probe_reply, status) == 0);
static_assert(sizeof(event_probe_reply) == 8);

static_assert(offsetof(read_dir_reply, status) == 0);
static_assert(offsetof(read_dir_reply, entry_count) == 4);
static_assert(offsetof(read_dir_reply, reserved) == 8);
static_assert(offsetof(read_dir_reply, entries) == 12);
static_assert(sizeof(read_dir_reply) == 16);

static_assert(sizeof(platform::full_stat) == 112);
static_assert(offsetof(platform::full_stat, st_dev_major) == 0);
static_assert(offsetof(platform::full_stat, st_dev_minor) == 4);
static_assert(offsetof(platform::full_stat, st_ino) == 8);
static_assert(offsetof(platform::full_stat, st_mode) == 16);
static_assert(offsetof(platform::full_stat, st_nlink) == 20);
static_assert(offsetof(platform::full_stat, st_uid) == 24);
static_assert(offsetof(platform::full_stat, st_gid) == 28);
static_assert(offsetof(platform::full_stat, st_size) == 32);
static_assert(offsetof(platform::full_stat, st_blocks) == 40);
static_assert(offsetof(platform::full_stat, st_rdev_major) == 48);
static_assert(offsetof(platform::full_stat, st_rdev_minor) == 52);
static_assert(offsetof(platform::full_stat, st_blksize) == 56);
static_assert(offsetof(platform::full_stat, st_flags) == 60);
static_assert(offsetof(platform::full_stat, st_atim) == 64);
static_assert(offsetof(platform::full_stat, st_mtim) == 76);
static_assert(offsetof(platform::full_stat, st_ctim) == 88);
static_assert(offsetof(platform::full_stat, st_btim) == 100);
static_assert(offsetof(platform::stat_time, tv_sec) == 0);
static_assert(offsetof(platform::stat_time, tv_nsec) == 8);

static_assert(sizeof(full_reply_header) == 8);
static_assert(offsetof(full_reply_header, status) == 0);
static_assert(offsetof(full_reply_header, count) == 4);

static_assert(offsetof(ostrevel_full_dirent, d_dev) == 0);
static_assert(offsetof(ostrevel_full_dirent, d_pdev) == 4);
static_assert(offsetof(ostrevel_full_dirent, d_ino) == 8);
static_assert(offsetof(ostrevel_full_dirent, d_pino) == 16);
static_assert(offsetof(ostrevel_full_dirent, d_reclen) == 24);
static_assert(offsetof(ostrevel_full_dirent, d_reserved) == 26);
static_assert(offsetof(ostrevel_full_dirent, d_status) == 28);
static_assert(offsetof(ostrevel_full_dirent, d_stat) == 32);
static_assert(offsetof(ostrevel_full_dirent, d_name) == 144);

static_assert(sizeof(tree_reply_header) == 16);
static_assert(offsetof(tree_reply_header, status) == 0);
static_assert(offsetof(tree_reply_header, directory_count) == 4);
static_assert(offsetof(tree_reply_header, entry_count) == 8);
static_assert(offsetof(tree_directory, record_length) == 0);
static_assert(offsetof(tree_directory, status) == 4);
static_assert(offsetof(tree_directory, count) == 8);
static_assert(offsetof(tree_directory, path) == 12);

static_assert(sizeof(stat_many_record) == 116);
static_assert(offsetof(stat_many_record, status) == 0);
static_assert(offsetof(stat_many_record, stat) == 4);

static_assert(offsetof(info_reply, status) == 0);
static_assert(offsetof(info_reply, counter_count) == 4);
static_assert(offsetof(info_reply, version) == 8);
static_assert(offsetof(info_reply, counters) == 24);
static_assert(sizeof(info_reply) == 24 + 8 * kInfoCounterCount);

// The length of the directory record for `name`: the name's offset, the
// name and its NUL, rounded up to a multiple of 4.
int32 get_dirent_size(const char* name);
// The same for a record of the full read-directory reply.
int32 get_full_dirent_size(const char* name);
// The length of a read-tree reply's directory record for a relative path
// of `length` bytes.
uint32 get_tree_directory_size(size_t length);
// The status of a read-tree request whose reply would exceed
// kMaxTreeEntries or kMaxTreeReplySize: "Message too long".
status_t tree_too_large_status();

#endif  // WIRE_PROTOCOL_H
