// An open-addressed hash set of small slots (ids, pointers) whose keys live
// elsewhere, in the objects the slots stand for. A slot is the value alone,
// so an index costs about one and a half to three slots per object. The
// caller gives the hash of a key and a predicate that tells whether a slot
// has that key; Insert and Erase take a function that gives the hash of any
// slot in the table, since linear probing moves slots on erase and on
// growth. kEmptySlot marks a free slot and is never stored. Beside each
// slot, one byte of its hash: a probe looks at the object a slot stands
// for only when that byte matches, so that the long runs of a full table
// cost a walk over two arrays, not a look at an object per slot.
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
    uint8_t tag = _Tag(hash);
    for (size_t slot = _Home(hash);; slot = _Next(slot)) {
      Slot id = fSlots[slot];
      if (id == kNone)
        return kNone;
      if (fTags[slot] == tag && matches(id))
        return id;
    }
  }

  // REQUIRES: `id` is not in the table and is not kNone.
  template <typename HashOf>
  void Insert(Slot id, HashOf hashOf) {
    if ((fCount + 1) * kLoadDenominator > fSlots.size() * kLoadNumerator) {
      _Resize(fSlots.empty() ? kMinimumCapacity : fSlots.size() * 3 / 2,
              hashOf);
    }
    _Place(id, hashOf(id));
    fCount++;
  }

  // Returns false when `id` is not in the table.
  template <typename HashOf>
  bool Erase(Slot id, HashOf hashOf) {
    if (fSlots.empty())
      return false;
    size_t hole = _Home(hashOf(id));
    while (fSlots[hole] != id) {
      if (fSlots[hole] == kNone)
        return false;
      hole = _Next(hole);
    }
    // Backward shift: an id after the hole moves into it unless its own
    // home slot lies cyclically after the hole, so no probe sequence is
    // broken and no tombstones are needed.
    for (size_t next = _Next(hole); fSlots[next] != kNone;
         next = _Next(next)) {
      size_t home = _Home(hashOf(fSlots[next]));
      bool stays = hole < next ? (home > hole && home <= next)
                               : (home > hole || home <= next);
      if (!stays) {
        fSlots[hole] = fSlots[next];
        fTags[hole] = fTags[next];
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

  // A walk over the table in steps: calls visit(id) for the ids of the
  // slots from `slot` on, in slot order, until visit returns false or the
  // table ends. Returns the slot the next step starts from, 0 once the end
  // was reached. An id that an insertion, erase or resize between two steps
  // moves may be met twice in one walk, or first in the next one.
  template <typename Visit>
  size_t ForEachFrom(size_t slot, Visit visit) const {
    for (; slot < fSlots.size(); slot++) {
      Slot id = fSlots[slot];
      if (id != kNone && !visit(id))
        return slot + 1;
    }
    return 0;
  }

 private:
  static constexpr size_t kMinimumCapacity = 16;

  // Tables grow by half at a load of 7/8 and shrink by half below 1/8: a
  // load of about 0.6 to 0.87 between, so that an index of a million
  // objects costs about one and a half slots each. The tags keep the long
  // runs of a failed look-up near the top of that cheap.
  static constexpr size_t kLoadNumerator = 7;
  static constexpr size_t kLoadDenominator = 8;

  // The home slot takes the hash's high bits; the tag its low byte.
  static uint8_t _Tag(size_t hash) { return static_cast<uint8_t>(hash); }

  // Any capacity: the hash is mapped onto it by multiplication, which
  // takes its high bits (mix_hash spreads them).
  size_t _Home(size_t hash) const {
    return static_cast<size_t>(
        (static_cast<unsigned __int128>(hash) * fSlots.size()) >> 64);
  }
  size_t _Next(size_t slot) const {
    return slot + 1 == fSlots.size() ? 0 : slot + 1;
  }

  void _Place(Slot id, size_t hash) {
    size_t slot = _Home(hash);
    while (fSlots[slot] != kNone)
      slot = _Next(slot);
    fSlots[slot] = id;
    fTags[slot] = _Tag(hash);
  }

  template <typename HashOf>
  void _Resize(size_t capacity, HashOf hashOf) {
    std::vector<Slot> old(capacity, kNone);
    old.swap(fSlots);
    fTags.assign(capacity, 0);
    for (Slot id : old) {
      if (id != kNone)
        _Place(id, hashOf(id));
    }
  }

  std::vector<Slot> fSlots;
  std::vector<uint8_t> fTags;  // beside fSlots  // empty, or at least kMinimumCapacity
  size_t fCount = 0;
};

}  // namespace platform

#endif  // PLATFORM_BASE_OPEN_TABLE_H
