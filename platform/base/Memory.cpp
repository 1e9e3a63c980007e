/*
 * Trims the C library's heap, and maps pages at addresses aligned to their own size by mapping too
 * much and cutting off both ends.
 */
#include "platform/base/Memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

void release_free_memory() {
  ::malloc_trim(0);
}

}  // namespace platform

namespace platform {

void* map_aligned_pages(size_t size) {
  // Twice the size, so that an aligned run lies within; the rest goes back.
  void* mapped = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  // Rounds up to a multiple of size: with size 0x10000 and start 0x70003000, aligned is
  // 0x70010000, so 0xd000 bytes go back in front and 0x3000 behind.
  const uintptr_t aligned = (start + size - 1) & ~(uintptr_t(size) - 1);
  if (aligned > start)
    ::munmap(mapped, aligned - start);
  if (aligned + size < start + 2 * size)
    ::munmap(reinterpret_cast<void*>(aligned + size),
             start + 2 * size - (aligned + size));
  return reinterpret_cast<void*>(aligned);
}

void unmap_aligned_pages(void* address, size_t size) {
  if (address != nullptr)
    ::munmap(address, size);
}

}  // namespace platform
