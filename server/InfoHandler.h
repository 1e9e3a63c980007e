// The info request: the server's version and counters, for people and
// monitoring tools (ostrevel-client info).
//
// REQUIRES: the caller holds the node manager's lock.
#ifndef SERVER_INFO_HANDLER_H
#define SERVER_INFO_HANDLER_H

#include "platform/base/SupportDefs.h"
#include "server/Protocol.h"

// What the request loop counts itself.
struct request_loop_counts {
  bigtime_t started = 0;  // system_time() when the loop began
  int64 requests_served = 0;
};

// The reply, every counter filled in.
void fill_info_reply(const request_loop_counts& counts, info_reply* reply);

// Returns the result of writing the reply.
status_t handle_info_request(const ostrevel_request& request,
                             const request_loop_counts& counts);

#endif  // SERVER_INFO_HANDLER_H
