#include "platform/base/StandardError.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/base/Mutex.h"
#include "platform/base/MutexLock.h"
#include "platform/base/ProcFdPath.h"

namespace platform {

namespace {

// How standard error is written without waiting. Chosen once: the
// descriptor is not expected to change under a running server.
struct Channel {
  enum Kind { kPolled, kOwnDescription, kSocket };
  Kind kind = kPolled;
  int fd = STDERR_FILENO;
};

// A pipe gets an open file description of its own, opened through
// /proc/self/fd, with O_NONBLOCK: setting the flag on the inherited one
// would change it for every process that shares it, the shell included. A
// socket takes MSG_DONTWAIT per call. Anything else (a file, a terminal) is
// written after a poll says it has room.
Channel open_channel() {
  Channel channel;
  struct ::stat info;
  if (fstat(STDERR_FILENO, &info) != 0)
    return channel;
  if (S_ISSOCK(info.st_mode)) {
    channel.kind = Channel::kSocket;
  } else if (S_ISFIFO(info.st_mode)) {
    // O_NONBLOCK also keeps the open from waiting for a reader.
    int fd = open(ProcFdPath(STDERR_FILENO).Path(),
                  O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      channel.kind = Channel::kOwnDescription;
      channel.fd = fd;
    }
  }
  return channel;
}

}  // namespace

void ignore_broken_pipes() {
  signal(SIGPIPE, SIG_IGN);
}

bool write_standard_error(const char* text, size_t length) {
  static Mutex sLock;
  static Channel sChannel = open_channel();
  // One line at a time, so that lines of two threads do not interleave.
  MutexLock guard(sLock);
  ssize_t written;
  switch (sChannel.kind) {
    case Channel::kSocket:
      written = send(sChannel.fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Channel::kOwnDescription:
      written = write(sChannel.fd, text, length);
      break;
    case Channel::kPolled:
    default: {
      pollfd entry{sChannel.fd, POLLOUT, 0};
      if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0)
        return false;
      written = write(sChannel.fd, text, length);
      break;
    }
  }
  return written == static_cast<ssize_t>(length);
}

bool print_standard_error(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  if (length < 0)
    return false;
  size_t size = static_cast<size_t>(length);
  if (size >= sizeof(line))
    size = sizeof(line) - 1;
  return write_standard_error(line, size);
}

}  // namespace platform
