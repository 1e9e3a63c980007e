#include "cache/Slab.h"

#include <new>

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
constexpr size_t kBlockSize = 64 * 1024;

struct FreeObject {
  FreeObject* next;
};

struct Slabs {
  platform::Mutex lock;
  FreeObject* free[kClasses] GUARDED_BY(lock) = {};
  // The rest of the newest block of each size, not yet handed out.
  char* fresh[kClasses] GUARDED_BY(lock) = {};
  size_t freshLeft[kClasses] GUARDED_BY(lock) = {};
};

// Never destroyed: objects may be freed while the process ends.
Slabs& slabs() {
  static Slabs* sSlabs = new Slabs;
  return *sSlabs;
}

size_t size_class(size_t size) {
  return (size + kGranule - 1) / kGranule - 1;
}

}  // namespace

void* Slab::Allocate(size_t size) {
  if (!kUseSlabs || size == 0 || size > kLargestSize)
    return ::operator new(size);
  size_t index = size_class(size);
  size_t rounded = (index + 1) * kGranule;
  Slabs& all = slabs();
  platform::MutexLock guard(all.lock);
  if (FreeObject* object = all.free[index]) {
    all.free[index] = object->next;
    return object;
  }
  if (all.freshLeft[index] < rounded) {
    // The blocks are never given back: the cache keeps its size while the
    // server runs, and freed objects serve the next ones.
    all.fresh[index] = static_cast<char*>(::operator new(kBlockSize));
    all.freshLeft[index] = kBlockSize;
  }
  void* object = all.fresh[index];
  all.fresh[index] += rounded;
  all.freshLeft[index] -= rounded;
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
  platform::MutexLock guard(all.lock);
  FreeObject* freed = static_cast<FreeObject*>(object);
  freed->next = all.free[index];
  all.free[index] = freed;
}
