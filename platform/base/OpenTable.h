// An open-addressed hash set of small slots (ids, pointers) whose keys live
// elsewhere, in the objects the slots stand for. A slot is the value alone,
// so an index costs about one and a half to three slots per object. The
// caller gives the hash of a key and a predicate that tells whether a slot
// has that key; Insert and Erase take a function that gives the hash of any
// slot in the table, since linear probing moves slots on erase and on
// growth. kEmptySlot marks a free slot and is never stored.
#ifndef PLATFORM_BASE_OPEN_TABLE_H
#define PLATFORM_BASE_OPEN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Spreads the bits of a key over the whole word, as linear probing needs.
inline size_t mix_hash(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return static_cast<size_t>(value);
}

template <typename Slot, Slot kEmptySlot>
class OpenTable {
 public:
  static constexpr Slot kNone = kEmptySlot;

  size_t Count() const { return fCount; }
  size_t Capacity() const { return fSlots.size(); }

  // The id with the key of hash `hash` for which matches(id) holds, or
  // kNone.
  template <typename Matches>
  Slot Find(size_t hash, Matches matches) const {
    if (fSlots.empty())
      return kNone;
    size_t mask = fSlots.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      Slot id = fSlots[slot];
      if (id == kNone)
        return kNone;
      if (matches(id))
        return id;
    }
  }

  // REQUIRES: `id` is not in the table and is not kNone.
  template <typename HashOf>
  void Insert(Slot id, HashOf hashOf) {
    if ((fCount + 1) * 4 > fSlots.size() * 3)
      _Resize(fSlots.empty() ? kMinimumCapacity : fSlots.size() * 2, hashOf);
    _Place(id, hashOf(id));
    fCount++;
  }

  // Returns false when `id` is not in the table.
  template <typename HashOf>
  bool Erase(Slot id, HashOf hashOf) {
    if (fSlots.empty())
      return false;
    size_t mask = fSlots.size() - 1;
    size_t hole = hashOf(id) & mask;
    while (fSlots[hole] != id) {
      if (fSlots[hole] == kNone)
        return false;
      hole = (hole + 1) & mask;
    }
    // Backward shift: an id after the hole moves into it unless its own
    // home slot lies cyclically after the hole, so no probe sequence is
    // broken and no tombstones are needed.
    for (size_t next = (hole + 1) & mask; fSlots[next] != kNone;
         next = (next + 1) & mask) {
      size_t home = hashOf(fSlots[next]) & mask;
      bool stays = hole < next ? (home > hole && home <= next)
                               : (home > hole || home <= next);
      if (!stays) {
        fSlots[hole] = fSlots[next];
        hole = next;
      }
    }
    fSlots[hole] = kNone;
    fCount--;
    if (fSlots.size() > kMinimumCapacity && fCount * 8 < fSlots.size())
      _Resize(fSlots.size() / 2, hashOf);
    return true;
  }

  template <typename Function>
  void ForEach(Function function) const {
    for (Slot id : fSlots) {
      if (id != kNone)
        function(id);
    }
  }

 private:
  static constexpr size_t kMinimumCapacity = 16;

  void _Place(Slot id, size_t hash) {
    size_t mask = fSlots.size() - 1;
    size_t slot = hash & mask;
    while (fSlots[slot] != kNone)
      slot = (slot + 1) & mask;
    fSlots[slot] = id;
  }

  template <typename HashOf>
  void _Resize(size_t capacity, HashOf hashOf) {
    std::vector<Slot> old(capacity, kNone);
    old.swap(fSlots);
    for (Slot id : old) {
      if (id != kNone)
        _Place(id, hashOf(id));
    }
  }

  std::vector<Slot> fSlots;  // a power of two, or empty
  size_t fCount = 0;
};

}  // namespace platform

#endif  // PLATFORM_BASE_OPEN_TABLE_H
