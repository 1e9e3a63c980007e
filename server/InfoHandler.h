// The info request: the server's version and counters, for people and
// monitoring tools (ostrevel-client info).
#ifndef SERVER_INFO_HANDLER_H
#define SERVER_INFO_HANDLER_H

#include <vector>

#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"
#include "wire/Protocol.h"

// What the request loop counts itself.
struct request_loop_counts {
  bigtime_t started = 0;  // system_time() when the loop began
  int64 requests_served = 0;
};

// Replaces `reply` with the info reply, every counter filled in.
void make_info_reply(const request_loop_counts& counts,
                     std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault());

#endif  // SERVER_INFO_HANDLER_H
