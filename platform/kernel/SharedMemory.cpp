#include "platform/kernel/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/Errors.h"
#include "platform/base/ProcFdPath.h"
#include "platform/base/Seams.h"

namespace platform {

namespace {

// F_SEAL_FUTURE_WRITE forbids every write but through the mappings that
// exist when it is set: a later mmap(PROT_WRITE), an mprotect that adds
// write access to a read-only mapping, write() and fallocate() all fail,
// whoever holds a descriptor. The memory can therefore not be given back
// by punching holes; freed parts are reused instead.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE |
                       F_SEAL_SEAL;

}  // namespace

SharedMemory::~SharedMemory() {
  Unset();
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : fFd(std::move(other.fFd)),
      fAddress(std::exchange(other.fAddress, nullptr)),
      fSize(std::exchange(other.fSize, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    Unset();
    fFd = std::move(other.fFd);
    fAddress = std::exchange(other.fAddress, nullptr);
    fSize = std::exchange(other.fSize, 0);
  }
  return *this;
}

FileDescriptor SharedMemory::ReaderDescriptor() const {
  if (!fFd.IsValid())
    return FileDescriptor();
  // A duplicate would share the creator's open file, writable: the seals
  // stop writes and resizing through it, not fallocate's allocation within
  // the size. Opened through /proc, the file is the same memfd, seals
  // included, and the new open file is read-only.
  ProcFdPath path(fFd.Get());
  return FileDescriptor(open(path.Path(), O_RDONLY | O_CLOEXEC));
}

void SharedMemory::Unset() {
  if (fAddress != nullptr)
    munmap(fAddress, fSize);
  fAddress = nullptr;
  fSize = 0;
  fFd.Reset();
}

status_t SharedMemory::Create(const char* name, size_t size) {
  Unset();
  if (size == 0)
    return B_BAD_VALUE;
  status_t injected;
  if (should_fail(Call::kCreateSharedMemory, &injected))
    return injected;
  FileDescriptor fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.IsValid())
    return status_from_errno(errno);
  if (ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
    return status_from_errno(errno);
  // The writable mapping is made before the seal, which spares it.
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                       fd.Get(), 0);
  if (address == MAP_FAILED)
    return status_from_errno(errno);
  if (fcntl(fd.Get(), F_ADD_SEALS, kSeals) != 0) {
    status_t error = status_from_errno(errno);
    munmap(address, size);
    return error;
  }
  fFd = std::move(fd);
  fAddress = address;
  fSize = size;
  return B_OK;
}

status_t SharedMemory::MapReadOnly(FileDescriptor fd) {
  Unset();
  int seals = fcntl(fd.Get(), F_GET_SEALS);
  if (seals < 0 || (seals & kSeals) != kSeals)
    return B_BAD_VALUE;
  struct ::stat info;
  if (fstat(fd.Get(), &info) != 0)
    return status_from_errno(errno);
  if (!S_ISREG(info.st_mode) || info.st_size <= 0)
    return B_BAD_VALUE;
  size_t size = static_cast<size_t>(info.st_size);
  void* address = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.Get(), 0);
  if (address == MAP_FAILED)
    return status_from_errno(errno);
  fFd = std::move(fd);
  fAddress = address;
  fSize = size;
  return B_OK;
}

}  // namespace platform
