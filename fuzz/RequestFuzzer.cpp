// Any message on the request port: parse_request either drops it, answers it
// as too long, or leaves a path terminated within the bytes received, and
// never reads past them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/RequestHandlers.h"
#include "server/RequestLoop.h"
#include "wire/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What read_port leaves: the first bytes of the message, the rest of the
  // record as an earlier request left it.
  ostrevel_request request;
  memset(&request, 'E', sizeof(request));
  memcpy(&request, data, size < sizeof(request) ? size : sizeof(request));

  const status_t status = parse_request(request, size);
  if (size < kMinRequestSize) {
    if (status != B_BAD_DATA)
      abort();
    return 0;
  }
  const size_t received = size - offsetof(ostrevel_request, path);
  const bool full = received >= sizeof(request.path) &&
                    memchr(data + offsetof(ostrevel_request, path), '\0',
                           sizeof(request.path)) == nullptr;
  if (full) {
    if (status != B_NAME_TOO_LONG || request.path[0] != '\0')
      abort();
  } else {
    if (status != B_OK)
      abort();
    // Terminated within the bytes received, and made of them only.
    const size_t length = strnlen(request.path, sizeof(request.path));
    if (length >= sizeof(request.path) || length > received ||
        memcmp(request.path, data + offsetof(ostrevel_request, path),
               length) != 0) {
      abort();
    }
  }

  // The reply that carries only a status has the size of its command.
  std::vector<uint8> reply;
  reply.reserve(kMinReplyCapacity);
  if (request.command == kStatCommand || request.command == kReadDirCommand) {
    make_status_reply(request.command, status, &reply);
    size_t expected = request.command == kStatCommand ? sizeof(stat_reply)
                                                      : kEmptyReadDirReplySize;
    if (reply.size() != expected)
      abort();
  }
  return 0;
}
