// The request thread: reads requests from the request port, one at a time,
// has each handler build its reply with the node manager's lock held, and
// writes the reply after releasing it.
#ifndef SERVER_REQUEST_LOOP_H
#define SERVER_REQUEST_LOOP_H

#include "platform/base/SupportDefs.h"
#include "platform/kernel/OS.h"
#include "server/Protocol.h"

// The request thread's exit values other than 0: the node manager could
// not be initialised, or the port's namespace directory can no longer be
// reached (it was removed, replaced or opened to others), so that no
// client can find the server any more.
const int32 kRequestLoopInitFailed = 1;
const int32 kRequestLoopNamespaceGone = 2;


// The request thread's function. `data` points to the request port's id,
// which is read once at the start.
//
// Initialises the node manager, then serves requests until reading the port
// fails. Whenever it stops (also after a failed initialisation) it deletes
// the port; only if that deletion succeeds, so that the port still existed
// and nobody else ended the service, does it post B_QUIT_REQUESTED to
// be_app. A port deleted by somebody else thus ends the thread but not the
// application loop. A namespace directory that can no longer be reached
// (a NamespaceWatch checks it once a second) is reported ("Port namespace <path> can no longer be reached: <text>")
// and ends both, with kRequestLoopNamespaceGone.
int32 request_loop(void* data);

// Blocks until a request of at least kMinRequestSize bytes has been read
// from `port` into `request` and returns B_OK, or returns the port error that
// ended the wait. Interrupted reads are retried; shorter messages are
// dropped; bytes past the record are dropped. On B_OK, *pathStatus is what
// parse_request() found.
status_t read_request(port_id port, ostrevel_request& request,
                      status_t* pathStatus);

// Checks a request message of `size` bytes whose first bytes (at most the
// record) are in `request`:
//   B_BAD_DATA       shorter than kMinRequestSize: it gets no reply;
//   B_NAME_TOO_LONG  the whole path field came without a terminator; the
//                    request is answered with that status, never for a
//                    shorter path than was sent, which could be another
//                    file's; request.path is then empty;
//   B_OK             request.path is terminated within the bytes received,
//                    at the end of the message when the client sent no
//                    terminator. Bytes of an earlier request are never part
//                    of the path.
status_t parse_request(ostrevel_request& request, size_t size);

#endif  // SERVER_REQUEST_LOOP_H
