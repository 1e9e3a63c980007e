// The two request handlers. Each resolves the request's path through the
// cache, builds its reply and writes it to the request's reply port.
//
// REQUIRES: the caller holds the node manager's lock, from before the call
// until it returns; the reply is written under that lock.
#ifndef SERVER_REQUEST_HANDLERS_H
#define SERVER_REQUEST_HANDLERS_H

#include "platform/base/SupportDefs.h"
#include "server/Protocol.h"

// REQUIRES: request.path is terminated within the record.
// Returns the result of writing the 64-byte reply.
status_t handle_stat_request(ostrevel_request& request);

// REQUIRES: request.path is terminated within the record.
// Returns the result of writing the reply.
status_t handle_read_dir_request(ostrevel_request& request);

#endif  // SERVER_REQUEST_HANDLERS_H
