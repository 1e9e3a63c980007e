#include "cache/Slab.h"

#include <cstdint>
#include <new>

#include "platform/base/Memory.h"
#include "platform/base/Mutex.h"
#include "platform/base/MutexLock.h"
#include "platform/base/ThreadAnnotations.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseSlabs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUseSlabs = false;
#else
constexpr bool kUseSlabs = true;
#endif
#else
constexpr bool kUseSlabs = true;
#endif

constexpr size_t kGranule = 8;
constexpr size_t kClasses = Slab::kLargestSize / kGranule;
constexpr size_t kBlockSize = Slab::kBlockSize;

struct FreeObject {
  FreeObject* next;
};

// The head of a block, at its start; its objects follow. A block lies at a
// multiple of kBlockSize, so an object finds its block by its address.
struct Block {
  Block* previous;  // in its size's list of blocks with room
  Block* next;
  FreeObject* free;  // its freed objects
  size_t fresh;      // the offset of its part never handed out
  size_t live;       // its objects handed out
  bool listed;
};
constexpr size_t kFirstObject = (sizeof(Block) + 15) & ~size_t(15);

struct Slabs {
  platform::Mutex lock;
  // Per size, the blocks with a freed object or an untouched part.
  Block* room[kClasses] GUARDED_BY(lock) = {};
  size_t blocks GUARDED_BY(lock) = 0;
};

// Never destroyed: objects may be freed while the process ends.
Slabs& slabs() {
  static Slabs* sSlabs = new Slabs;
  return *sSlabs;
}

size_t size_class(size_t size) {
  return (size + kGranule - 1) / kGranule - 1;
}

Block* block_of(void* object) {
  return reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(object) &
                                  ~(uintptr_t(kBlockSize) - 1));
}

void list(Block** head, Block* block) {
  block->previous = nullptr;
  block->next = *head;
  if (*head != nullptr)
    (*head)->previous = block;
  *head = block;
  block->listed = true;
}

void unlist(Block** head, Block* block) {
  if (block->previous != nullptr)
    block->previous->next = block->next;
  else
    *head = block->next;
  if (block->next != nullptr)
    block->next->previous = block->previous;
  block->previous = block->next = nullptr;
  block->listed = false;
}

}  // namespace

void* Slab::Allocate(size_t size) {
  if (!kUseSlabs || size == 0 || size > kLargestSize)
    return ::operator new(size);
  size_t index = size_class(size);
  size_t rounded = (index + 1) * kGranule;
  Slabs& all = slabs();
  platform::MutexLock guard(all.lock);
  Block* block = all.room[index];
  if (block == nullptr) {
    block = static_cast<Block*>(platform::map_aligned_pages(kBlockSize));
    if (block == nullptr)
      throw std::bad_alloc();
    block->free = nullptr;
    block->fresh = kFirstObject;
    block->live = 0;
    list(&all.room[index], block);
    all.blocks++;
  }
  void* object;
  if (block->free != nullptr) {
    object = block->free;
    block->free = block->free->next;
  } else {
    object = reinterpret_cast<char*>(block) + block->fresh;
    block->fresh += rounded;
  }
  block->live++;
  if (block->free == nullptr && block->fresh + rounded > kBlockSize)
    unlist(&all.room[index], block);
  return object;
}

void Slab::Free(void* object, size_t size) {
  if (object == nullptr)
    return;
  if (!kUseSlabs || size == 0 || size > kLargestSize) {
    ::operator delete(object);
    return;
  }
  size_t index = size_class(size);
  Slabs& all = slabs();
  Block* empty = nullptr;
  {
    platform::MutexLock guard(all.lock);
    Block* block = block_of(object);
    FreeObject* freed = static_cast<FreeObject*>(object);
    freed->next = block->free;
    block->free = freed;
    block->live--;
    if (!block->listed)
      list(&all.room[index], block);
    // The last block of a size stays, so that a size that comes and goes
    // does not map and unmap a block each time.
    if (block->live == 0 &&
        (block->previous != nullptr || block->next != nullptr)) {
      unlist(&all.room[index], block);
      all.blocks--;
      empty = block;
    }
  }
  platform::unmap_aligned_pages(empty, kBlockSize);
}

size_t Slab::HeldBytes() {
  if (!kUseSlabs)
    return 0;
  Slabs& all = slabs();
  platform::MutexLock guard(all.lock);
  return all.blocks * kBlockSize;
}
