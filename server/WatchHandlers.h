// The handlers of the watched roots' requests: watch, unwatch, the list of
// watched roots and the since-query (docs/protocol.md). Each builds the
// body of its reply under the node manager's lock, as the other handlers.
#ifndef SERVER_WATCH_HANDLERS_H
#define SERVER_WATCH_HANDLERS_H

#include <vector>

#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"
#include "wire/Protocol.h"

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the 112-byte watch reply: the root at the path read
// on for one slice (WatchedRoots::kReadSlice), done or not.
void make_watch_reply(const ostrevel_request& request,
                      std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// REQUIRES: request.path is terminated within the record.
// Replaces `reply` with the 8-byte unwatch reply.
void make_unwatch_reply(const ostrevel_request& request,
                        std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// Replaces `reply` with the list of the watched roots and their costs.
void make_watches_reply(std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

// Replaces `reply` with the since reply to the request message of `size`
// bytes at `message`: after its header the root's path and the token, each
// ended by a NUL; a message that ends after the root's NUL has no token.
// B_BAD_VALUE for a path or token without its terminator, a relative path
// or a token longer than kMaxTokenLength. Without `current` (changes
// reported before the request may not be applied yet) the answer is
// "everything", with the token of now.
void make_since_reply(const uint8* message, size_t size, bool current,
                      std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

#endif  // SERVER_WATCH_HANDLERS_H
