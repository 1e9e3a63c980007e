#ifndef CACHE_SLAB_H
#define CACHE_SLAB_H

#include <cstddef>

// The memory of the cache objects: blocks of 64 KiB cut into objects of
// one size each, the freed ones kept on a list per size for the next
// object of that size. A cached file costs an entry and a node; each
// allocated by malloc would carry a header and be rounded up to 16 bytes,
// a quarter more than the objects themselves. Sizes are rounded up to 8
// bytes; sizes above kLargestSize go to the global allocator.
//
// Locked: objects are made and freed under the node manager's lock, but
// tests make their own on other threads. Under AddressSanitizer every
// object comes from the global allocator, so that use after free is still
// caught.
class Slab {
 public:
  static constexpr size_t kLargestSize = 256;

  static void* Allocate(size_t size);
  // REQUIRES: `size` is the size given to Allocate.
  static void Free(void* object, size_t size);
};

#endif  // CACHE_SLAB_H
