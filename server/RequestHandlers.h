// The request handlers. Each resolves the request's paths through the
// cache and builds the body of its reply; the request loop writes it once
// the node manager's lock is released, so that no client that is slow to
// read holds up the cache.
#ifndef SERVER_REQUEST_HANDLERS_H
#define SERVER_REQUEST_HANDLERS_H

#include <vector>

#include "manager/NodeManager.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"
#include "server/StatPublisher.h"
#include "wire/Protocol.h"

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the 64-byte stat reply.
void make_stat_reply(const ostrevel_request& request,
                     std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the read-directory reply; a listing that cannot be
// held in memory is answered with B_NO_MEMORY.
void make_read_dir_reply(const ostrevel_request& request,
                         std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the full read-directory reply: the listing with
// each entry's own full record. A listing that cannot be held in memory is
// answered with B_NO_MEMORY.
void make_read_dir_full_reply(const ostrevel_request& request,
                              std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the read-tree reply: the listing with records of
// the directory asked and of every directory below it, each read whole
// (and kept so, as a listing keeps it), a link never followed. A directory
// that cannot be read is answered in it with its own status; one that was
// still to be read from the file system once `slice` (microseconds) had
// passed is answered B_WOULD_BLOCK, for a request of its own, so that the
// lock is held about a slice at most (but for the directory asked). A tree
// past kMaxTreeEntries or kMaxTreeReplySize is refused whole with
// tree_too_large_status(), one that cannot be held in memory with
// B_NO_MEMORY.
const bigtime_t kTreeReadSlice = 200000;
void make_read_tree_reply(const ostrevel_request& request,
                          std::vector<uint8>* reply,
                          bigtime_t slice = kTreeReadSlice)
    REQUIRES(NodeManager::GetDefault());

// Replaces `reply` with the many-stats reply to the request message of
// `size` bytes at `message`: one status and full record per path, in the
// order of the paths. Refused as a whole: with `cut` when that is not B_OK
// (the message was not held whole), with too_many_paths_status() one of
// more than kMaxStatManyPaths paths, with B_NO_MEMORY one whose reply
// cannot be held, with B_BAD_VALUE one without paths. The lookups of all
// its paths take kStatManySteps steps at most (PathResolver::Steps): a path
// whose lookup would take more, and every path after it, is answered
// B_NOT_CACHED, and the client asks the kernel.
void make_stat_many_reply(const uint8* message, size_t size, status_t cut,
                          std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// Needs no lock: the table's readers see every change as the cache takes
// it, so the request waits for none.
// Replaces `reply` with the stat-table reply and, when the table can be
// shared, puts a descriptor of its memory in `memory`. A table that cannot
// be shared is answered with B_UNSUPPORTED, or with B_NO_MORE_FDS while no
// descriptor is to be had, so that the client asks again later.
void make_stat_table_reply(StatPublisher& publisher, std::vector<uint8>* reply,
                           platform::FileDescriptor* memory);
// Needs no lock. Replaces `reply` with the event-probe reply and puts in
// `probe` a new probe of the node monitoring's queue of events, one for
// each request, so that what one client does with its probe changes no
// other's. B_NO_MORE_FDS when no descriptor is to be had; B_UNSUPPORTED
// when nothing is watched yet.
void make_event_probe_reply(std::vector<uint8>* reply,
                            platform::FileDescriptor* probe);

// One path of a many-stats request: the bytes [start, end), terminated by
// a NUL at `end` when `terminated`, else running to the message's end.
struct StatManyPath {
  const char* start;
  const char* end;
  bool terminated;
};

// The path of a many-stats request's paths [at, end) that begins at `at`
// (which is before `end`); the next begins at `path.end + 1` when it is
// terminated, else there is none. Each NUL ends a path; bytes after the last
// one are one more path, unterminated. Reads no byte outside [at, end).
StatManyPath next_stat_many_path(const char* at, const char* end);

// 32 names or links a path for the longest request: some tens of
// milliseconds of answers from the cache.
const int64 kStatManySteps = int64(kMaxStatManyPaths) * 32;

// The status of a many-stats request with more than kMaxStatManyPaths
// paths or more than kMaxStatManyRequestSize bytes.
status_t too_many_paths_status();

// Replaces `reply` with the reply to `command` (a row of kRequestKinds)
// that carries only `status`. Needs no lock, and no allocation once `reply`
// has held kMinReplyCapacity bytes.
void make_status_reply(int32 command, status_t status,
                       std::vector<uint8>* reply);
// The size of that reply.
size_t status_reply_size(int32 command);

const size_t kMinReplyCapacity = sizeof(stat_reply);

#endif  // SERVER_REQUEST_HANDLERS_H
