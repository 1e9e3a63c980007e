// One message taken whole from a port of this process, for readers that
// want its body in place rather than copied into a buffer of their own: a
// body that came in a sealed memfd is mapped read-only, any other is
// copied into memory the caller keeps from one message to the next.
#ifndef PLATFORM_KERNEL_PORT_MESSAGE_H
#define PLATFORM_KERNEL_PORT_MESSAGE_H

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class PortDatagram;

class PortMessage {
 public:
  // Inline bodies go into `*kept`, which must outlive the message; its
  // memory serves the next message too.
  explicit PortMessage(std::vector<uint8>* kept) : fKept(kept) {}
  ~PortMessage() { Unset(); }
  PortMessage(const PortMessage&) = delete;
  PortMessage& operator=(const PortMessage&) = delete;

  int32 Code() const { return fCode; }
  // The process that sent the message, as the kernel names it here; 0
  // when it is not visible in this process's pid namespace.
  int32 Sender() const { return fSender; }
  // Size() bytes, valid until the next Take or Unset (or a change of the
  // kept buffer); null when the body is empty.
  const uint8* Body() const { return fBody; }
  size_t Size() const { return fSize; }
  // The shared memory that came with the message (write_port_with_memory),
  // now the caller's; an invalid descriptor when none came.
  FileDescriptor TakeAttachedMemory() { return std::move(fMemory); }

  // Takes the body of a received message. B_NO_MEMORY when it cannot be
  // held, B_BAD_DATA when a memfd body is shorter than announced; the
  // message is empty then.
  status_t Take(PortDatagram& datagram);
  // Lets go of the body; the kept buffer keeps its memory.
  void Unset();

 private:
  // Maps `size` bytes of a memfd body; false when the file is not sealed
  // against shrinking and writing (it could change or shrink under the
  // mapping) or cannot be mapped.
  bool _Map(int fd, size_t size);

  std::vector<uint8>* fKept;
  int32 fCode = 0;
  int32 fSender = 0;
  const uint8* fBody = nullptr;
  size_t fSize = 0;
  void* fMapping = nullptr;  // of fSize bytes, when the body is mapped
  FileDescriptor fMemory;
};

// Waits for the next message of `port`, as read_port_etc does (same flags,
// timeout and errors), and takes it whole into `*message`. A message whose
// body cannot be held is dropped, with B_NO_MEMORY.
status_t read_port_message(port_id port, PortMessage* message, uint32 flags,
                           bigtime_t timeout);

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_MESSAGE_H
