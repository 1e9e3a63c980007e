// The request thread: reads requests from the request port, one at a time,
// and hands each to its handler with the node manager's lock held.
#ifndef SERVER_REQUEST_LOOP_H
#define SERVER_REQUEST_LOOP_H

#include <memory>

#include "platform/base/SupportDefs.h"
#include "server/Protocol.h"

// The request thread's exit value when the node manager could not be
// initialised; 0 otherwise.
const int32 kRequestLoopInitFailed = 1;

// The request thread's function. `data` points to the request port's id,
// which is read once at the start.
//
// Initialises the node manager, then serves requests until reading the port
// fails. Whenever it stops (also after a failed initialisation) it deletes
// the port; only if that deletion succeeds, so that the port still existed
// and nobody else ended the service, does it post B_QUIT_REQUESTED to
// be_app. A port deleted by somebody else thus ends the thread but not the
// application loop.
int32 request_loop(void* data);

// A request message as read from the port. Reused from one request to the
// next; only the first `size` bytes are this request's.
struct RequestMessage {
  RequestMessage();

  // Room for the longest request that is answered and one byte more, so
  // that a longer one shows as cut. The memory is reserved, not touched,
  // until a message fills it.
  std::unique_ptr<uint8[]> bytes;
  size_t capacity;
  size_t size;
  // B_OK, or why the request cannot be answered whole: the message was
  // longer than kMaxStatManyRequestSize (too_many_paths_status()), or than
  // the room that could be had (B_NO_MEMORY).
  status_t cut;
};

// Blocks until a request has been read from `port` and returns B_OK, or
// returns the port error that ended the wait. Interrupted reads are
// retried; messages too short to be answered are dropped: fewer than
// kStatManyHeaderSize bytes, or fewer than kMinRequestSize for a command
// that names one path.
//
// On B_OK, `message` holds the request as received, and `request` its
// first bytes: request.path is terminated within the bytes received, at
// the end of the message when the client sent no terminator, or at its
// last byte when the message fills the whole record. Bytes of an earlier
// request are never part of either.
status_t read_request(port_id port, ostrevel_request& request,
                      RequestMessage* message);

#endif  // SERVER_REQUEST_LOOP_H
