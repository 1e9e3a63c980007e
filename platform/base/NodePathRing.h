// Internal to the platform layer: the last few nodes a thread found, each
// with a path, for the thread's own later calls. Per thread, so never
// locked; a full ring forgets its oldest slot.
#ifndef PLATFORM_BASE_NODE_PATH_RING_H
#define PLATFORM_BASE_NODE_PATH_RING_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/NodeRef.h"

namespace platform {

template <size_t kSize>
class NodePathRing {
 public:
  // The path to fill for `ref`, in a slot of its own; with `renew`, the
  // newest slot again when it is ref's. The caller assigns into it, which
  // reuses the slot's storage.
  std::string* Add(const node_ref& ref, bool renew) {
    Slot* slot = &fSlots[(fNext + kSize - 1) % kSize];
    if (!renew || fCount == 0 || slot->ref != ref) {
      slot = &fSlots[fNext];
      fNext = (fNext + 1) % kSize;
      if (fCount < kSize)
        fCount++;
    }
    slot->ref = ref;
    return &slot->path;
  }

  // Empties the slot Add gave last, whose path could not be made.
  void DropNewest() {
    Slot& slot = fSlots[(fNext + kSize - 1) % kSize];
    slot.ref = node_ref();
    slot.path.clear();
  }

  // The newest path of `ref`.
  bool FindPath(const node_ref& ref, std::string* path) const {
    const Slot* slot = _Newest([&](const Slot& s) { return s.ref == ref; });
    if (slot == nullptr)
      return false;
    *path = slot->path;
    return true;
  }

  // The node of the newest slot whose path is `path`, which is not empty.
  bool FindNode(std::string_view path, node_ref* ref) const {
    const Slot* slot = _Newest(
        [&](const Slot& s) { return !s.path.empty() && s.path == path; });
    if (slot == nullptr)
      return false;
    *ref = slot->ref;
    return true;
  }

 private:
  struct Slot {
    node_ref ref;
    std::string path;
  };

  template <typename Predicate>
  const Slot* _Newest(Predicate matches) const {
    for (size_t i = 1; i <= fCount; i++) {
      const Slot& slot = fSlots[(fNext + kSize - i) % kSize];
      if (matches(slot))
        return &slot;
    }
    return nullptr;
  }

  Slot fSlots[kSize];
  size_t fNext = 0;  // the slot Add takes next; the newest is before it
  size_t fCount = 0;
};

}  // namespace platform

#endif  // PLATFORM_BASE_NODE_PATH_RING_H
