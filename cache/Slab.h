#ifndef CACHE_SLAB_H
#define CACHE_SLAB_H

#include <cstddef>

// The memory of the cache objects: blocks of kBlockSize bytes cut into
// objects of one size each, each block keeping its freed objects for the
// next object of that size. A cached file costs an entry and a node; each
// allocated by malloc would carry a header and be rounded up to 16 bytes,
// a quarter more than the objects themselves. Sizes are rounded up to 8
// bytes; sizes above kLargestSize go to the global allocator.
//
// A block whose every object is freed goes back to the system at once
// (its pages are mapped for it alone), but for the last one of its size:
// a cache that shrinks (an rm -rf of a cached tree) gives its memory back.
//
// Locked: objects are made and freed under the node manager's lock, but
// tests make their own on other threads. Under AddressSanitizer every
// object comes from the global allocator, so that use after free is still
// caught.
class Slab {
 public:
  static constexpr size_t kLargestSize = 256;
  static constexpr size_t kBlockSize = 256 * 1024;

  // Throws std::bad_alloc, as operator new does, when memory runs out.
  static void* Allocate(size_t size);
  // REQUIRES: `size` is the size given to Allocate.
  static void Free(void* object, size_t size);

  // The bytes of the blocks held now, in use or not.
  static size_t HeldBytes();
};

#endif  // CACHE_SLAB_H
