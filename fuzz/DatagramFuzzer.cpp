// Any datagram on a port's socket, with or without a descriptor: the reader
// classifies it without crashing, copies no more than the body it accepted,
// and keeps no descriptor of it. The harness drives the platform layer's own
// socket, as a writer of another process would.
//
// Input: one byte of flags, then, when a descriptor comes along, two bytes
// of the datagram's length, the datagram, and the descriptor's contents;
// else the datagram alone.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/PortDatagram.h"
#include "platform/kernel/PortTestSupport.h"

namespace {

enum : uint8_t {
  kWithDescriptor = 0x1,
  kPeekFirst = 0x2,
  kSealed = 0x4,
  // The descriptor sent is the memfd opened again write-only, or O_PATH
  // with kPeekFirst: a body that cannot be read.
  kUnreadable = 0x8,
};

// The bound on what is copied out of one body.
constexpr size_t kLargestCopy = 1 << 16;

struct Pair {
  int reader = -1;
  int writer = -1;
};

const Pair& socket_pair() {
  static Pair pair = [] {
    Pair made;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0)
      abort();
    int on = 1;
    if (setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
      abort();
    int room = 1 << 20;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    made.reader = ends[0];
    made.writer = ends[1];
    return made;
  }();
  return pair;
}

// The lowest free descriptor number: the same before and after a run when
// nothing leaked.
int lowest_free_descriptor() {
  int fd = dup(0);
  if (fd >= 0)
    close(fd);
  return fd;
}

int make_memfd(const uint8_t* contents, size_t size, bool sealed) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0)
    abort();
  if (size > 0 && write(fd, contents, size) != static_cast<ssize_t>(size))
    abort();
  if (sealed) {
    fcntl(fd, F_ADD_SEALS,
          F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  }
  return fd;
}

// `fd` opened again with `mode`, `fd` itself closed.
int reopen_unreadable(int fd, int mode) {
  int reopened = open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                      mode | O_CLOEXEC);
  close(fd);
  if (reopened < 0)
    abort();
  return reopened;
}

void check_body(const platform::PortDatagram& datagram) {
  if (datagram.GetKind() != platform::PortDatagram::kMessage)
    return;
  size_t room = datagram.Size() < kLargestCopy ? size_t(datagram.Size())
                                               : kLargestCopy;
  // Exactly `room` bytes, so that AddressSanitizer sees any write past it.
  std::vector<char> buffer(room);
  ssize_t copied = datagram.CopyBody(buffer.data(), buffer.size());
  if (copied >= 0 && static_cast<size_t>(copied) != room)
    abort();
  // Any other failure would be taken for the port's, and end its reader.
  if (copied < 0 && copied != B_BAD_DATA)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const Pair& pair = socket_pair();
  const uint8_t flags = data[0];
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;

  const int before = lowest_free_descriptor();
  int fd = -1;
  size_t datagramSize = restSize;
  if ((flags & kWithDescriptor) != 0) {
    if (restSize < 2)
      return 0;
    datagramSize = (size_t(rest[0]) | size_t(rest[1]) << 8);
    rest += 2;
    restSize -= 2;
    if (datagramSize > restSize)
      datagramSize = restSize;
    fd = make_memfd(rest + datagramSize, restSize - datagramSize,
                    (flags & kSealed) != 0);
    if ((flags & kUnreadable) != 0)
      fd = reopen_unreadable(fd, (flags & kPeekFirst) != 0 ? O_PATH : O_WRONLY);
  }
  bool sent =
      platform::send_raw(pair.writer, "", rest, datagramSize, fd) >= 0;
  if (fd >= 0)
    close(fd);
  if (!sent)
    return 0;

  {
    platform::PortDatagram datagram;
    if ((flags & kPeekFirst) != 0 &&
        datagram.Receive(pair.reader, MSG_DONTWAIT | MSG_PEEK, geteuid()) !=
            B_OK) {
      abort();
    }
    if (datagram.Receive(pair.reader, MSG_DONTWAIT, geteuid()) != B_OK)
      abort();
    check_body(datagram);
    // The peer has credentials: a datagram of no bytes is rejected, never
    // taken for the end of the socket.
    if (datagram.GetKind() == platform::PortDatagram::kShutDown)
      abort();
    platform::PortDatagram next;
    if (next.Receive(pair.reader, MSG_DONTWAIT, geteuid()) != B_WOULD_BLOCK)
      abort();
  }
  if (lowest_free_descriptor() != before)
    abort();
  return 0;
}
