#include "server/RequestLoop.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "manager/NodeManager.h"
#include "platform/kit/AppDefs.h"
#include "platform/kit/Application.h"
#include "platform/kit/Autolock.h"
#include "platform/kernel/OS.h"
#include "server/RequestHandlers.h"

namespace {

const int32 kReplyCode = 0;

// Ends the service after the loop or after a failed start: deletes the
// port and, if it still existed, asks the application to quit.
void stop_serving(port_id port) {
  if (delete_port(port) == B_OK && be_app != NULL)
    be_app->PostMessage(B_QUIT_REQUESTED);
}

// A buffer that was filled past this by a large request or reply is given
// back after it, so that one request does not hold its memory for good.
const size_t kKeptBufferSize = 1 << 20;

// When the room for the longest request cannot be had, requests are read
// into this much.
const size_t kFallbackRequestCapacity = 1 << 16;

void release_if_large(std::vector<uint8>* buffer) {
  if (buffer->capacity() > kKeptBufferSize)
    std::vector<uint8>().swap(*buffer);
}

// Gives the buffer's touched pages back and reserves fresh room.
void reserve_request_room(RequestMessage* message) {
  message->bytes.reset();
  message->capacity = kMaxStatManyRequestSize + 1;
  message->bytes.reset(new (std::nothrow) uint8[message->capacity]);
  if (!message->bytes) {
    message->capacity = kFallbackRequestCapacity;
    message->bytes.reset(new uint8[message->capacity]);
  }
}

// REQUIRES: the node manager's lock is held.
void dispatch_request(port_id port, ostrevel_request& request,
                      const RequestMessage& message,
                      std::vector<uint8>* reply) {
  switch (request.command) {
    case kStatCommand:
    case kReadDirCommand:
    case kReadDirFullCommand:
    case kStatManyCommand:
      // A reply written to the request port itself would wait forever once
      // that port is full, since only this thread reads it.
      if (request.reply_port == port)
        return;
      break;
    default:
      fprintf(stderr, "Unknown command: %ld\n", long(request.command));
      return;
  }
  if (request.command == kStatCommand) {
    handle_stat_request(request);
    return;
  }
  if (request.command == kReadDirCommand) {
    handle_read_dir_request(request);
    return;
  }
  if (request.command == kReadDirFullCommand) {
    make_read_dir_full_reply(request, reply);
  } else {
    make_stat_many_reply(message.bytes.get(), message.size, message.cut,
                         reply);
  }
  write_port(request.reply_port, kReplyCode, reply->data(), reply->size());
  release_if_large(reply);
}

}  // namespace

int32 request_loop(void* data) {
  const port_id port = *static_cast<port_id*>(data);
  NodeManager* manager = NodeManager::GetDefault();

  status_t error = manager->Init();
  if (error != B_OK) {
    fprintf(stderr, "Failed to init node manager: %s\n",
            platform::strerror(error));
    // Nobody would read the port any more; a server that cannot serve must
    // not look alive to its clients.
    stop_serving(port);
    return kRequestLoopInitFailed;
  }

  // Reused for every request; read_request terminates each path within
  // the bytes of its own message.
  ostrevel_request request = {};
  RequestMessage message;
  std::vector<uint8> reply;
  while (read_request(port, request, &message) == B_OK) {
    {
      // The request is handled whether or not the lock reports success.
      BAutolock locker(manager);
      dispatch_request(port, request, message, &reply);
    }
    if (message.size > kKeptBufferSize)
      reserve_request_room(&message);
  }

  stop_serving(port);
  return 0;
}

RequestMessage::RequestMessage() : capacity(0), size(0), cut(B_OK) {
  reserve_request_room(this);
}

status_t read_request(port_id port, ostrevel_request& request,
                      RequestMessage* message) {
  while (true) {
    int32 code;
    ssize_t read = read_port(port, &code, message->bytes.get(),
                             message->capacity);
    if (read == B_INTERRUPTED)
      continue;
    if (read < 0)
      return status_t(read);
    message->size = size_t(read);
    message->cut = B_OK;
    if (message->size == message->capacity) {
      message->cut = message->capacity > kMaxStatManyRequestSize
                         ? too_many_paths_status()
                         : B_NO_MEMORY;
    }
    if (message->size < kStatManyHeaderSize)
      continue;

    size_t recordBytes = message->size < sizeof(request) ? message->size
                                                         : sizeof(request);
    memcpy(&request, message->bytes.get(), recordBytes);
    if (request.command != kStatManyCommand &&
        message->size < kMinRequestSize) {
      continue;
    }
    size_t pathBytes = recordBytes - offsetof(ostrevel_request, path);
    if (pathBytes > kMaxRequestPathLength)
      pathBytes = kMaxRequestPathLength;
    request.path[pathBytes] = '\0';
    return B_OK;
  }
}
