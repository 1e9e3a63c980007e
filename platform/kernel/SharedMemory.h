// A region of memory shared between processes of one user: a sealed memfd
// and one mapping of it. The process that creates it is the only writer;
// every other process maps it read-only from the descriptor it was given.
#ifndef PLATFORM_KERNEL_SHARED_MEMORY_H
#define PLATFORM_KERNEL_SHARED_MEMORY_H

#include <cstddef>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

// Owns the descriptor and the mapping; both go in the destructor. Moving
// hands them over.
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Makes a zero-filled region of `size` bytes, mapped writable here and
  // sealed so that its size never changes and no one, this process
  // included, can make another writable mapping of it or write to it
  // through any descriptor (its own, one reopened through /proc, one
  // passed on). This mapping stays writable. Pages cost memory only once
  // written, so `size` may be a generous reserve.
  status_t Create(const char* name, size_t size);

  // Maps the region of a descriptor received from its creator, read-only,
  // taking ownership of `fd`. B_BAD_VALUE (and `fd` closed) unless it is a
  // region sealed as Create seals it: any other could shrink under the
  // mapping, or be written by someone else.
  status_t MapReadOnly(FileDescriptor fd);

  bool IsValid() const { return fAddress != nullptr; }
  // Writable only for the creator.
  void* Address() const { return fAddress; }
  size_t Size() const { return fSize; }
  // The descriptor to pass to readers; -1 when there is none.
  int Descriptor() const { return fFd.Get(); }
  // A descriptor for a reader (close-on-exec), to pass on while this one
  // may go: opened anew, read-only, so that beside what the seals forbid
  // it cannot allocate the region's pages either (fallocate), which would
  // make the whole reserve resident at its creator's cost. Invalid when
  // there is none or none could be had.
  FileDescriptor ReaderDescriptor() const;

  void Unset();

 private:
  FileDescriptor fFd;
  void* fAddress = nullptr;
  size_t fSize = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_SHARED_MEMORY_H
