/* The client library of ostrevel, in C: asks the server of the current
 * user's port namespace for stat records, directory listings and its
 * counters. This is the library's ABI; <ostrevel/Client.h> is a C++ layer
 * over it, compiled into the program that includes it.
 *
 * Every name declared here begins with "ostrevel_"; the header defines no
 * macro (hence no include guard: a guard is a macro) and brings in
 * <stddef.h> and <stdint.h> only.
 *
 * Records grow at their end. Each begins with `struct_size`, which the
 * caller sets to sizeof the record as its program was compiled; the library
 * writes no byte past it, reads none past it in a record it is given, and
 * leaves `struct_size` as it was. A program
 * built against an older header thus gets the fields it knows, and one built
 * against a newer header than the library sees the fields the library does
 * not know left as the program set them (zero them first to tell).
 * Lists come in opaque objects read one entry at a time, so that no array
 * stride is part of the ABI.
 *
 * Every call that returns an int32_t status returns ostrevel_ok (0) when the
 * server answered, its answer (possibly an error status of the request)
 * then in the out-parameters; otherwise nothing is written to them, and the
 * result is:
 *   ostrevel_bad_value     a path is empty or null, or an argument null;
 *                          nothing was sent;
 *   ostrevel_name_too_long the path does not fit a request; nothing sent;
 *   ostrevel_timed_out     no reply within the client's timeout;
 *   ostrevel_bad_port_id   the server's port went away before the reply;
 *   ostrevel_bad_data      the reply is malformed;
 *   ostrevel_no_init       not connected (or the client is null), or the
 *                          port error met on the way;
 *   ostrevel_no_memory     the library could not allocate the answer. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The library is built with every other name hidden. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: ostrevel_ok (0) or negative. The server's codes travel on
 * the wire and never change (docs/status-codes.md lists them all); those a
 * client meets most often are named here. */
enum ostrevel_status_code {
  ostrevel_ok = 0,
  ostrevel_error = -1,
  ostrevel_no_memory = -2147483647 - 1,
  ostrevel_io_error = -2147483647 - 1 + 1,
  ostrevel_permission_denied = -2147483647 - 1 + 2,
  ostrevel_bad_value = -2147483647 - 1 + 5,
  ostrevel_name_not_found = -2147483647 - 1 + 7,
  ostrevel_timed_out = -2147483647 - 1 + 9,
  ostrevel_interrupted = -2147483647 - 1 + 10,
  ostrevel_no_init = -2147483647 - 1 + 13,
  ostrevel_bad_data = -2147483647 - 1 + 16,
  ostrevel_bad_port_id = -2147483647 - 1 + 0x1200,
  ostrevel_entry_not_found = -2147483647 - 1 + 0x6003,
  ostrevel_name_too_long = -2147483647 - 1 + 0x6004,
  ostrevel_not_a_directory = -2147483647 - 1 + 0x6005,
  ostrevel_no_more_fds = -2147483647 - 1 + 0x600a,
  ostrevel_link_limit = -2147483647 - 1 + 0x600c
};

/* How fresh an answer of ostrevel_stat must be (docs/consistency.md). */
enum ostrevel_freshness {
  /* Every change completed before the call is in the answer
   * (read-your-writes): read from the memory the server shares when the
   * path is there and no notification is on its way to the server's cache
   * (one system call to look), asked otherwise. */
  ostrevel_cached = 0,
  /* The same, always asked, at the cost of a round trip. */
  ostrevel_fresh = 1,
  /* What the server's cache holds at the call, read from shared memory
   * without a system call when the path is there: a change completed just
   * before the call may not be in it yet. */
  ostrevel_lagging = 2
};

/* The stat record the server answers: the node a path finally leads to,
 * every link followed. Whole seconds; `dev` and `rdev` in the record's
 * 32-bit encoding (docs/stat-record.md). */
typedef struct ostrevel_stat_record {
  uint32_t struct_size;
  int32_t dev;
  int64_t ino;
  uint32_t mode;
  int32_t nlink;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  int32_t rdev;
  uint32_t blksize;
  int32_t atime;
  int32_t mtime;
  int32_t ctime;
  int32_t crtime;
} ostrevel_stat_record;

typedef struct ostrevel_timestamp {
  int64_t seconds;      /* since the epoch */
  uint32_t nanoseconds; /* 0 to 999999999 */
} ostrevel_timestamp;

/* The full record of a node: what the host's statx reports, every time to
 * the nanosecond (docs/protocol.md, "The full record"). */
typedef struct ostrevel_full_record {
  uint32_t struct_size;
  uint32_t devMajor;
  uint32_t devMinor;
  int64_t ino;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  int64_t blocks; /* in units of 512 bytes */
  uint32_t rdevMajor;
  uint32_t rdevMinor;
  uint32_t blksize;
  int32_t hasBirthTime; /* when 0, `btime` is zero */
  ostrevel_timestamp atime;
  ostrevel_timestamp mtime;
  ostrevel_timestamp ctime;
  ostrevel_timestamp btime;
} ostrevel_full_record;

/* One entry of a listing. `name` belongs to the listing it was read from
 * and lives as long as it. */
typedef struct ostrevel_entry {
  uint32_t struct_size;
  int32_t device;       /* the entry's node */
  int32_t parentDevice; /* the listed directory */
  int64_t node;
  int64_t parentNode;
  const char* name;
} ostrevel_entry;

/* The server's version and counters; a counter the server does not report
 * (an older one) is -1. */
typedef struct ostrevel_server_info {
  uint32_t struct_size;
  char version[16]; /* NUL-terminated */
  int64_t uptime;   /* microseconds since the server started */
  int64_t cachedNodes;
  int64_t cachedEntries;
  int64_t completeDirectories;
  int64_t watchedNodes;
  int64_t watchLimit;
  int64_t inotifyWatchLimit;
  int64_t openDescriptors;
  int64_t descriptorLimit;
  int64_t residentBytes;
  int64_t requestsServed;
  int64_t notificationsApplied;
  int64_t rescans;
  int64_t descriptorLimitHits;
  int64_t inotifyWatchLimitHits;
  int64_t watchedRoots;     /* roots held whole, or being read */
  int64_t watchedRootNodes; /* the nodes found under them */
  int64_t journalRecords;   /* changes the change journal holds */
  int64_t journalBytes;     /* the memory they take */
  int64_t journalByteLimit; /* the most they may take */
} ostrevel_server_info;

typedef struct ostrevel_client ostrevel_client;
typedef struct ostrevel_listing ostrevel_listing;

/* The library's version, "MAJOR.MINOR.PATCH". */
const char* ostrevel_version(void);
/* Text for a status code, for people. Never null; an unknown code gives a
 * text that names its number. */
const char* ostrevel_status_text(int32_t status);
/* The directory in which a client looks for the server now
 * ($OSTREVEL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ostrevel, else
 * /tmp/ostrevel-<uid>), NUL-terminated into `buffer` as far as `size`
 * allows, as snprintf does: the result is its length. */
size_t ostrevel_runtime_directory(char* buffer, size_t size);
/* The stat record ostrevel_stat gives for the node of `full`. */
void ostrevel_short_record(const ostrevel_full_record* full,
                           ostrevel_stat_record* record);
/* Frees memory the library allocated for the caller (ostrevel_send_raw). */
void ostrevel_free(void* memory);

/* A client, not yet connected; null when out of memory. `timeout`
 * (microseconds; ostrevel_default_timeout() is 5 s) bounds the sending and
 * the wait for the reply of each request. One request at a time per client:
 * use one client per thread. */
ostrevel_client* ostrevel_client_new(int64_t timeout);
void ostrevel_client_free(ostrevel_client* client);
int64_t ostrevel_default_timeout(void);
/* Finds the server's port by name (null: the server's own) in the current
 * port namespace and makes the reply port: ostrevel_name_not_found (or the
 * port error) when no server runs there. A request that finds the port gone
 * looks for the name again once. */
int32_t ostrevel_connect(ostrevel_client* client, const char* port_name);
int ostrevel_is_connected(const ostrevel_client* client);
int64_t ostrevel_timeout(const ostrevel_client* client);
/* The ports' ids, negative when there is none. */
int32_t ostrevel_server_port(const ostrevel_client* client);
int32_t ostrevel_reply_port(const ostrevel_client* client);
/* How many answers of ostrevel_stat came from shared memory. */
uint64_t ostrevel_shared_answers(const ostrevel_client* client);

/* The stat record of `path` as fresh as `freshness` (an
 * ostrevel_freshness) asks; `*record` is written only when `*status` is
 * ostrevel_ok. */
int32_t ostrevel_stat(ostrevel_client* client, const char* path,
                      int32_t freshness, int32_t* status,
                      ostrevel_stat_record* record);
/* The answer ostrevel_stat gives with `freshness` (cached or lagging) when
 * it is in the memory the server shares: 1 and `*record` written, else 0
 * (the path is not there, or with ostrevel_cached a notification is on its
 * way) and nothing written. */
int ostrevel_stat_shared(ostrevel_client* client, const char* path,
                         int32_t freshness, ostrevel_stat_record* record);
/* The full record of `path`, every link followed, read your writes: from
 * the memory the server shares where ostrevel_stat would read it, else
 * asked. */
int32_t ostrevel_stat_full(ostrevel_client* client, const char* path,
                           int32_t* status, ostrevel_full_record* record);
/* One answer per path, in the order of `paths`, in as few requests as the
 * server's limits allow: `statuses[i]`, and `records[i]` when that is
 * ostrevel_ok. `records` is an array of `count` records whose stride is
 * `records[0].struct_size`, which every element shares; it may be null. A
 * path over 1023 bytes is not sent and gets ostrevel_name_too_long. When a
 * request fails, the result is its error and nothing is written. */
int32_t ostrevel_stat_many(ostrevel_client* client, const char* const* paths,
                           size_t count, int32_t* statuses,
                           ostrevel_full_record* records);

/* The listing of `path` in reply order; `*listing` is made only when
 * `*status` is ostrevel_ok, and the caller frees it. */
int32_t ostrevel_read_directory(ostrevel_client* client, const char* path,
                                int32_t* status, ostrevel_listing** listing);
/* The same, each entry with its own record (a final link not followed), in
 * one request. */
int32_t ostrevel_read_directory_full(ostrevel_client* client,
                                     const char* path, int32_t* status,
                                     ostrevel_listing** listing);
size_t ostrevel_listing_count(const ostrevel_listing* listing);
/* Entry `index`: ostrevel_bad_value past the end. */
int32_t ostrevel_listing_entry(const ostrevel_listing* listing, size_t index,
                               ostrevel_entry* entry);
/* The record of entry `index` of a listing with records: ostrevel_ok and
 * `*status` the status of reading it, `*record` written when that is
 * ostrevel_ok; ostrevel_bad_value past the end or for a listing without
 * records. */
int32_t ostrevel_listing_record(const ostrevel_listing* listing,
                                size_t index, int32_t* status,
                                ostrevel_full_record* record);
void ostrevel_listing_free(ostrevel_listing* listing);

/* The server's version and counters. */
int32_t ostrevel_info(ostrevel_client* client, ostrevel_server_info* info);

/* Sends `size` bytes as one message, its first 4 bytes (when it has that
 * many) replaced by the reply port's id, and gives the body of the one
 * reply, unchecked, in `*reply` (the caller frees it with ostrevel_free;
 * null for an empty body) and `*reply_size`. */
int32_t ostrevel_send_raw(ostrevel_client* client, const void* request,
                          size_t size, void** reply, size_t* reply_size);

/* ---- Added in OSTREVEL_1.1 (libostrevel.so.1.1) ---- */

/* The type of a node, from the `mode` of its record. */
enum ostrevel_file_type {
  ostrevel_type_unknown = 0,
  ostrevel_type_regular = 1,
  ostrevel_type_directory = 2,
  ostrevel_type_symlink = 3,
  ostrevel_type_block_device = 4,
  ostrevel_type_character_device = 5,
  ostrevel_type_fifo = 6,
  ostrevel_type_socket = 7
};
/* The ostrevel_file_type of `mode`, without <sys/stat.h>. */
int32_t ostrevel_file_type(uint32_t mode);
/* -1, 0 or 1 as `a` is earlier than, the same as or later than `b`. */
int ostrevel_timestamp_compare(const ostrevel_timestamp* a,
                               const ostrevel_timestamp* b);
/* `directory` and `name` joined by one "/" (none added after a "/" or to
 * an empty `directory`; `name` alone when it is absolute), NUL-terminated
 * into `buffer` as far as `size` allows, as snprintf does: the result is
 * the joined path's length. */
size_t ostrevel_path_join(char* buffer, size_t size, const char* directory,
                          const char* name);
/* The errno value nearest to a status code (ENOENT for
 * ostrevel_entry_not_found, ETIMEDOUT for ostrevel_timed_out,
 * ECONNREFUSED for ostrevel_name_not_found: no server); 0 for ostrevel_ok,
 * EIO for a code without a near one. */
int ostrevel_status_errno(int32_t status);

/* ostrevel_stat and ostrevel_stat_full with one result instead of two:
 * ostrevel_ok with `*record` written, or why not, the answer's error
 * (ostrevel_entry_not_found, ...) or the call's (ostrevel_timed_out, ...)
 * alike. */
int32_t ostrevel_get_stat(ostrevel_client* client, const char* path,
                          int32_t freshness, ostrevel_stat_record* record);
int32_t ostrevel_get_full(ostrevel_client* client, const char* path,
                          ostrevel_full_record* record);

/* A node a walk visits. `path` and `name` live until the callback
 * returns; `record` is the library's record, whose `struct_size` says how
 * far it may be read. */
typedef struct ostrevel_walk_entry {
  uint32_t struct_size;
  int32_t depth;  /* 0 for the root, 1 for what is in it, ... */
  const char* path;  /* the root as given, then the root, "/" and the rest */
  const char* name;  /* the last name of `path` */
  int32_t status;    /* of reading `record` (a zero record unless ok) */
  /* A directory's: the status of listing it; what is in it is visited only
   * when this is ostrevel_ok. ostrevel_ok for every other node. */
  int32_t list_status;
  const ostrevel_full_record* record; /* its own node, a link not followed */
} ostrevel_walk_entry;

/* What a walk's callback returns: 0 goes on; ostrevel_walk_skip visits
 * nothing in the directory just visited; any other value ends the walk,
 * and ostrevel_walk returns it. */
enum { ostrevel_walk_skip = 1 };
/* ostrevel_walk's flags. */
enum ostrevel_walk_flags {
  /* A node of several names (hard links) is visited at its first name
   * only, as du counts it; a directory at every name. */
  ostrevel_walk_unique_nodes = 0x1
};
typedef int (*ostrevel_walk_callback)(const ostrevel_walk_entry* entry,
                                      void* context);
/* Visits `root` (every link followed) and everything below it, each
 * directory before what is in it, never "." nor ".." and never through a
 * link; a directory that cannot be listed is visited with its
 * `list_status`, and the walk goes on. The server answers a whole tree in
 * one request where it can (a larger one a subtree at a time); a directory
 * its cache does not answer for is read from the file system. The result:
 * ostrevel_ok once visited whole, an error of the calls above (the walk
 * then ends), or the callback's value that ended it. */
int32_t ostrevel_walk(ostrevel_client* client, const char* root,
                      uint32_t flags, ostrevel_walk_callback callback,
                      void* context);

/* The host limits that can refuse a watched root. */
enum ostrevel_limit {
  ostrevel_limit_none = 0,
  ostrevel_limit_descriptors = 1,
  ostrevel_limit_inotify_watches = 2
};

/* How far the reading of a watched root came. */
typedef struct ostrevel_watch_progress {
  uint32_t struct_size;
  int32_t done;   /* held whole: `token` is its first token */
  int32_t limit;  /* with ostrevel_no_more_fds: the ostrevel_limit that
                     refused it, and its value; else none and -1 */
  int32_t reserved;
  int64_t limitValue;
  int64_t directories;
  int64_t files;  /* every other node */
  int64_t memory; /* resident bytes the server took to read it */
  char token[64]; /* NUL-terminated; empty until done */
} ostrevel_watch_progress;

/* A root the server watches, and what it costs. `path` belongs to the
 * list it was read from. */
typedef struct ostrevel_watched_root {
  uint32_t struct_size;
  int32_t whole; /* read whole; 0 while it is being read */
  int32_t lost;  /* could no longer be held whole (a host limit) */
  int32_t reserved;
  int64_t directories; /* one inotify watch and descriptor each */
  int64_t files;
  int64_t memory;
  const char* path;
} ostrevel_watched_root;

/* The flags of a changed path. */
enum ostrevel_change_flags {
  ostrevel_changed_directory = 0x1,
  ostrevel_changed_unknown_kind = 0x2, /* maybe a directory */
  ostrevel_changed_record = 0x4,       /* its record only */
  ostrevel_changed_entries = 0x8       /* its names only */
};

/* A path under a root that may have changed, relative to the root ("."
 * for the root itself). `path` belongs to the change set. */
typedef struct ostrevel_changed_path {
  uint32_t struct_size;
  uint32_t flags;
  const char* path;
} ostrevel_changed_path;

typedef struct ostrevel_watches ostrevel_watches;
typedef struct ostrevel_changes ostrevel_changes;

/* Reads the tree under the directory `root` into the server's cache, for
 * one slice of time, and keeps it there, watched and journaled, until
 * ostrevel_unwatch: call again until `progress->done`. `*progress` is
 * written when `*status` is ostrevel_ok, and for ostrevel_no_more_fds (a
 * host limit refused the root: `limit` and `limitValue` name it). */
int32_t ostrevel_watch(ostrevel_client* client, const char* root,
                       int32_t* status, ostrevel_watch_progress* progress);
/* `*status` is ostrevel_no_init when `root` is not watched. */
int32_t ostrevel_unwatch(ostrevel_client* client, const char* root,
                         int32_t* status);
/* The watched roots into a new list, which the caller frees. */
int32_t ostrevel_list_watches(ostrevel_client* client,
                              ostrevel_watches** watches);
size_t ostrevel_watches_count(const ostrevel_watches* watches);
/* Root `index`: ostrevel_bad_value past the end. */
int32_t ostrevel_watches_root(const ostrevel_watches* watches, size_t index,
                              ostrevel_watched_root* root);
void ostrevel_watches_free(ostrevel_watches* watches);

/* What may have changed under `root` (a watched root or a directory in
 * one) since `token` ("" for none: everything), every change completed
 * before the call included, into a new change set made only when
 * `*status` is ostrevel_ok, which the caller frees. `*status` is
 * ostrevel_no_init when no whole watched root holds `root`. */
int32_t ostrevel_changes_since(ostrevel_client* client, const char* root,
                               const char* token, int32_t* status,
                               ostrevel_changes** changes);
/* The token to ask with next time; lives as long as the change set. */
const char* ostrevel_changes_token(const ostrevel_changes* changes);
/* 1 when any path may have changed (a token of another server run, older
 * than the journal holds, or none): then no paths are listed. */
int ostrevel_changes_everything(const ostrevel_changes* changes);
size_t ostrevel_changes_count(const ostrevel_changes* changes);
/* Path `index`: ostrevel_bad_value past the end. */
int32_t ostrevel_changes_path(const ostrevel_changes* changes, size_t index,
                              ostrevel_changed_path* path);
void ostrevel_changes_free(ostrevel_changes* changes);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop
