// The request thread: reads requests from the request port and from the
// channels its clients handed it, one at a time, has each handler build its
// reply with the node manager's lock held, and writes the reply after
// releasing it.
#ifndef SERVER_REQUEST_LOOP_H
#define SERVER_REQUEST_LOOP_H

#include <memory>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/PortChannelSet.h"
#include "wire/Protocol.h"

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

// Whether the request thread also serves Watchman's clients, through a
// WatchmanEndpoint it starts after the node manager and stops when it
// ends (on unless the server was started with --no-watchman). Set before
// the thread is spawned.
void set_watchman_endpoint(bool serve);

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
  // The channel the message came over, whose reply goes back over it;
  // null for the request port, whose reply goes to the record's reply
  // port. The set's, valid until the next read.
  platform::PortChannel* channel = nullptr;
  // The descriptor that came with a message of the request port.
  platform::FileDescriptor attached;

  // Gives back the memory a large message touched.
  void Reserve();
};

// Blocks until a request has been read from the request port or one of the
// channels of `channels` into `message` and returns B_OK, or returns the
// port error that ended the wait. Interrupted
// reads are retried. Messages too short to be answered are dropped: fewer than
// kStatManyHeaderSize bytes, or fewer than kMinRequestSize for a command
// that names one path. On B_OK, `request` holds the message's first bytes
// (at most the record) and *pathStatus is what parse_request() found for a
// command that names one path, B_OK for the many-stats command.
status_t read_request(platform::PortChannelSet& channels,
                      ostrevel_request& request,
                      status_t* pathStatus, RequestMessage* message);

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
