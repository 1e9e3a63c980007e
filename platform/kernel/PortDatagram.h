// One port message on the wire: a datagram of a 16-byte header and the
// body, inline or in a sealed memfd passed along with it. The layout is
// described byte for byte in docs/ports.md.
#ifndef PLATFORM_KERNEL_PORT_DATAGRAM_H
#define PLATFORM_KERNEL_PORT_DATAGRAM_H

#include <sys/types.h>

#include "platform/base/FileDescriptor.h"
#include "platform/kernel/PortDirectory.h"
#include "platform/base/SupportDefs.h"

namespace platform {

// In the host's byte order, without padding.
struct PortHeader {
  int32 code;
  uint32 flags;
  uint64 size;  // of the body
};
static_assert(sizeof(PortHeader) == 16);

enum : uint32 {
  // The body is not in the datagram but in the one memfd that comes with it.
  kPortBodyInMemfd = 0x1,
  // Sent to a port's owner by another process that deleted the port.
  kPortDeletedNotice = 0x2,
  // The body is inline, and one sealed memfd comes with it that the reader
  // keeps: shared memory handed over, not a body.
  kPortAttachedMemory = 0x4,
};

// The largest body that travels inside the datagram.
constexpr size_t kPortInlineLimit = 65536;

// This process's id, kept between calls (a forked child finds its own).
pid_t port_process();

// Sends one message on `socket`, to `to` or, when null, to the socket's
// peer. `timeout` is in microseconds: negative waits while the port is
// full, 0 gives B_WOULD_BLOCK at once, a positive one gives B_TIMED_OUT
// when it passes. A signal does not end the wait. A port that is gone
// gives B_BAD_PORT_ID. A body that travels in a memfd is made once: `body`
// holds it afterwards, and a later call for the same message with the same
// `body` sends it again without copying.
status_t send_port_message(int socket, const PortAddress* to, int32 code,
                           const void* buffer, size_t size,
                           bigtime_t timeout, FileDescriptor* body);

// Sends one message with an inline body of at most kPortInlineLimit bytes
// and the descriptor `memory` for the reader to keep; otherwise as
// send_port_message. The descriptor must be a region sealed against writes.
status_t send_port_message_with_memory(int socket, const PortAddress* to,
                                       int32 code, const void* buffer,
                                       size_t size, int memory,
                                       bigtime_t timeout);

// Tells the owner of the connected port that it was deleted; never waits.
void send_port_deleted_notice(int socket);

// Waits until `socket` has a datagram (or is shut down). B_TIMED_OUT when
// `timeout` (microseconds, > 0) passes first, B_INTERRUPTED on a signal.
status_t wait_for_port_datagram(int socket, bigtime_t timeout);

class PortDatagram {
 public:
  enum Kind {
    kMessage,    // from our user, well formed
    kDeleted,    // a deleted notice from our user
    kRejected,   // from another user, without credentials, or malformed
    kShutDown,   // the socket was shut down: nothing more will come
  };

  PortDatagram() = default;
  PortDatagram(const PortDatagram&) = delete;
  PortDatagram& operator=(const PortDatagram&) = delete;

  // One recvmsg on `socket` with `flags` (MSG_DONTWAIT, MSG_PEEK). Only
  // datagrams sent by user `owner` are messages. With MSG_PEEK only the
  // header is taken, so CopyBody may not be called. The errors are those
  // of the host call: B_WOULD_BLOCK, B_INTERRUPTED, ...
  // REQUIRES: `socket` has SO_PASSCRED set.
  status_t Receive(int socket, int flags, uid_t owner);

  Kind GetKind() const { return fKind; }
  int32 Code() const { return fHeader.code; }
  uint64 Size() const { return fHeader.size; }
  // The sending process as the kernel names it in this process's pid
  // namespace; 0 when it is not visible there (or for no message).
  pid_t Sender() const { return fSender; }

  // Copies the first bytes of the body, at most `bufferSize`, and returns
  // their number. B_BAD_DATA when a memfd body turns out shorter than
  // announced or cannot be read: the reader drops such a message. An inline body lives in a buffer of the calling thread that
  // the next Receive on it reuses.
  ssize_t CopyBody(void* buffer, size_t bufferSize) const;

  // The memfd that holds the body of a kPortBodyInMemfd message, still the
  // datagram's; -1 for any other message.
  int BodyDescriptor() const {
    return fInlineBody == nullptr && !fAttached ? fBody.Get() : -1;
  }

  // The descriptor that came along a kPortAttachedMemory message, now the
  // caller's; an invalid one for any other message.
  FileDescriptor TakeAttachedMemory();

 private:
  // REQUIRES: the datagram came from our user; `bytes` holds its first
  // bytes, the header at least when it is long enough.
  Kind _Classify(const char* bytes, ssize_t length, int messageFlags);

  Kind fKind = kRejected;
  PortHeader fHeader{};
  pid_t fSender = 0;
  const char* fInlineBody = nullptr;
  FileDescriptor fBody;
  bool fAttached = false;
  int fExtraFds = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_DATAGRAM_H
