#include "platform/kernel/PortMessage.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <climits>
#include <new>

#include "platform/kernel/PortDatagram.h"

namespace platform {

status_t PortMessage::Take(PortDatagram& datagram) {
  Unset();
  if (datagram.Size() > static_cast<uint64>(SSIZE_MAX))
    return B_BAD_DATA;
  const size_t size = static_cast<size_t>(datagram.Size());
  const int body = datagram.BodyDescriptor();
  if (body >= 0 && size > 0 && _Map(body, size)) {
    fCode = datagram.Code();
    fSender = datagram.Sender();
    fMemory = datagram.TakeAttachedMemory();
    return B_OK;
  }
  try {
    fKept->resize(size);
  } catch (const std::bad_alloc&) {
    return B_NO_MEMORY;
  }
  ssize_t copied = datagram.CopyBody(fKept->data(), size);
  if (copied < 0)
    return status_t(copied);
  fCode = datagram.Code();
  fSender = datagram.Sender();
  fBody = size > 0 ? fKept->data() : nullptr;
  fSize = size;
  fMemory = datagram.TakeAttachedMemory();
  return B_OK;
}

bool PortMessage::_Map(int fd, size_t size) {
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_WRITE;
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kNeeded) != kNeeded)
    return false;
  // The reader has checked that the file holds `size` bytes; sealed, it
  // cannot lose them.
  void* address = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED)
    return false;
  // Read once, front to back: unmapping then leaves the pages' place among
  // the host's recently used ones alone, which costs more than the read.
  madvise(address, size, MADV_SEQUENTIAL);
  fMapping = address;
  fBody = static_cast<const uint8*>(address);
  fSize = size;
  return true;
}

void PortMessage::Unset() {
  if (fMapping != nullptr)
    munmap(fMapping, fSize);
  fMapping = nullptr;
  fBody = nullptr;
  fSize = 0;
  fCode = 0;
  fSender = 0;
  fMemory.Reset();
}

}  // namespace platform
