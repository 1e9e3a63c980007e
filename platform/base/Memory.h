// The process's heap as the host's allocator keeps it, and pages had from
// the system directly.
#ifndef PLATFORM_BASE_MEMORY_H
#define PLATFORM_BASE_MEMORY_H

#include <cstddef>

namespace platform {

// Gives the free memory of the heap back to the system: the allocator
// keeps what a burst freed (a drained backlog of notifications) for the
// process otherwise.
void release_free_memory();

// `size` bytes of zeroed pages at an address that is a multiple of `size`,
// mapped for this process alone: given back with unmap_aligned_pages, they
// go back to the system at once, whatever the heap around them holds.
// nullptr when the system has no memory for them.
// REQUIRES: `size` is a power of two of at least a page.
void* map_aligned_pages(size_t size);
void unmap_aligned_pages(void* address, size_t size);

}  // namespace platform

#endif  // PLATFORM_BASE_MEMORY_H
