// The request handlers. Each resolves the request's paths through the
// cache and builds its reply; the first two also write it to the request's
// reply port.
//
// REQUIRES: the caller holds the node manager's lock, from before the call
// until it returns; the reply is written under that lock.
#ifndef SERVER_REQUEST_HANDLERS_H
#define SERVER_REQUEST_HANDLERS_H

#include <vector>

#include "platform/base/SupportDefs.h"
#include "server/Protocol.h"

// REQUIRES: request.path is terminated within the record.
// Returns the result of writing the 64-byte reply.
status_t handle_stat_request(ostrevel_request& request);

// REQUIRES: request.path is terminated within the record.
// Returns the result of writing the reply.
status_t handle_read_dir_request(ostrevel_request& request);

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the full read-directory reply: the listing with
// each entry's own full record. A listing that cannot be held in memory is
// answered with B_NO_MEMORY.
void make_read_dir_full_reply(const ostrevel_request& request,
                              std::vector<uint8>* reply);

// Replaces `reply` with the many-stats reply to the request message of
// `size` bytes at `message`: one status and full record per path, in the
// order of the paths. Refused as a whole: with `cut` when that is not B_OK
// (the message was not held whole), with too_many_paths_status() one of
// more than kMaxStatManyPaths paths, with B_NO_MEMORY one whose reply
// cannot be held, with B_BAD_VALUE one without paths.
void make_stat_many_reply(const uint8* message, size_t size, status_t cut,
                          std::vector<uint8>* reply);

// The status of a many-stats request with more than kMaxStatManyPaths
// paths or more than kMaxStatManyRequestSize bytes.
status_t too_many_paths_status();

#endif  // SERVER_REQUEST_HANDLERS_H
