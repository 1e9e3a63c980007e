// The two request handlers. Each resolves the request's path through the
// cache and builds the body of its reply; the request loop writes it once
// the node manager's lock is released, so that no client that is slow to
// read holds up the cache.
#ifndef SERVER_REQUEST_HANDLERS_H
#define SERVER_REQUEST_HANDLERS_H

#include <vector>

#include "platform/base/SupportDefs.h"
#include "server/Protocol.h"

// REQUIRES: the node manager's lock is held; request.path is terminated
// within the record.
// Replaces `reply` with the 64-byte stat reply.
void make_stat_reply(const ostrevel_request& request,
                     std::vector<uint8>* reply);

// REQUIRES: the node manager's lock is held; request.path is terminated
// within the record.
// Replaces `reply` with the read-directory reply; a listing that cannot be
// held in memory is answered with B_NO_MEMORY.
void make_read_dir_reply(const ostrevel_request& request,
                         std::vector<uint8>* reply);

// Replaces `reply` with the reply to `command` (kStatCommand or
// kReadDirCommand) that carries only `status`. Needs no lock, and no
// allocation once `reply` has held kMinReplyCapacity bytes.
void make_status_reply(int32 command, status_t status,
                       std::vector<uint8>* reply);

const size_t kMinReplyCapacity = sizeof(stat_reply);

#endif  // SERVER_REQUEST_HANDLERS_H
