#include "wire/StatTable.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/base/CompactStat.h"

// The protocol between the writer and its readers is a sequence lock over
// the whole table. The sequence (header word 1) is even while the table is
// at rest and odd while the writer changes it. The writer stores the odd
// value (relaxed), then makes its changes with release stores, and stores
// the next even value with release ordering. A reader loads the sequence
// with acquire ordering and gives up on an odd value, reads what it needs
// with acquire loads into its own copy, and loads the sequence again
// (relaxed); only when both loads gave the same even value does it use what
// it read. A load that saw a store of a change synchronizes with it, so the
// odd value stored before that store happens before the second load of
// the sequence, which then sees it or a later value; and the first load,
// which saw the even value that ended every change before, makes all of
// those visible. (No stand-alone fence is used: ThreadSanitizer cannot
// follow one.) On x86 every one of these is a plain move. Until that check
// a reader trusts nothing it read: a slot's number is bounded by the
// capacity, a probe of the index by its places, the places in use by their
// maximum. Readers never write, so they do not contend with one another or
// with the writer, and a reader that stops halfway harms no one.
//
// Every shared word is accessed through std::atomic_ref, 8 bytes at a
// time, so that the protocol is free of data races in the language's sense
// as well as on the machine. The writer's own reads need no ordering: it
// is the only writer.

namespace {

// Header words.
constexpr size_t kMagicWord = 0;
constexpr size_t kSequenceWord = 1;
constexpr size_t kGenerationWord = 2;
constexpr size_t kEndedWord = 3;
constexpr size_t kCapacityWord = 4;     // capacity | max index entries << 32
constexpr size_t kEntryCountWord = 5;
constexpr size_t kBeatWord = 6;
// The server's node monitoring work on its way, as units begun ("taken")
// and finished ("applied"): platform/monitoring/MonitoringProgress.h.
constexpr size_t kTakenWord = 7;
constexpr size_t kAppliedWord = 8;

// Slot::flags: the directory's every name is linked below it.
constexpr uint8 kCompleteFlag = 0x1;

// The index: an open-addressed table of 8-byte entries, a slot's number in
// the low half and its name's hash in the high half, 0 where none is. A
// name's entry lies at the first place from its hash's home on (the next
// ones in turn, wrapping) that was free when it was put there, and none
// lies free between: removing one moves those after it back. It holds at
// most three quarters as many names as places, and doubles past that.
constexpr uint32 kFirstEntries = 1024;
constexpr int kReadAttempts = 4;

uint64 load(const uint64* word, std::memory_order order) {
  return std::atomic_ref<uint64>(*const_cast<uint64*>(word)).load(order);
}

void store(uint64* word, uint64 value, std::memory_order order) {
  std::atomic_ref<uint64>(*word).store(value, order);
}



// memcmp's answer for the few bytes of a name, without its call.
bool same_bytes(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (a[i] != b[i])
      return false;
  }
  return true;
}

// The hash of a name in the directory of slot `parent`: eight bytes at a
// time (the last ones zero-filled, little-endian), each mixed in by a
// multiplication, then the length; never 0, which marks a free entry.
uint32 hash_name(uint32 parent, const char* name, size_t length) {
  constexpr uint64 kMultiplier = 0x9e3779b97f4a7c15ull;
  uint64 hash = (uint64(parent) + 1) * kMultiplier;
  for (size_t at = 0; at < length; at += 8) {
    uint64 word = 0;
    if (at + 8 <= length && std::endian::native == std::endian::little) {
      memcpy(&word, name + at, sizeof(word));
    } else {
      for (size_t i = 0; i < 8 && at + i < length; i++)
        word |= uint64(static_cast<uint8>(name[at + i])) << (8 * i);
    }
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  hash = (hash ^ length) * kMultiplier;
  const uint32 folded = static_cast<uint32>(hash >> 32);
  return folded != 0 ? folded : 1;
}

uint64 index_entry(uint32 slot, uint32 hash) {
  return uint64(slot) | uint64(hash) << 32;
}

size_t round_to_page(size_t size) {
  return (size + 4095) & ~size_t(4095);
}

// The places of the index of a table of `slots` slots at its largest:
// twice the smallest power of two of at least as many.
// REQUIRES: `slots` at most kMaxSlots.
uint32 entries_for(uint32 slots) {
  uint32 entries = kFirstEntries / 2;
  while (entries < slots)
    entries *= 2;
  return entries * 2;
}

}  // namespace

struct StatTable::Slot {
  uint8 kind;
  uint8 fresh;    // whether `record` is the node's fresh record
  uint8 nameLength;
  uint8 flags;    // kCompleteFlag, in a directory's slot or the root's
  uint32 parent;  // the directory's slot
  // A name longer than kInlineNameLength: its first kSplitNameLength
  // bytes, then the first continuation slot's number. Next to the words a
  // lookup compares, so that a slot's first 28 bytes tell whether it is
  // the one looked for. The name's hash is its index entry's alone.
  char name[kInlineNameLength];
  // A CompactStat's bytes, read and written as part of the slot's words.
  uint8 record[sizeof(CompactStat)];
};
static_assert(sizeof(StatTable::Slot) == StatTable::kSlotSize);
static_assert(StatTable::kSlotSize % sizeof(uint64) == 0);
static_assert(StatTable::kSplitNameLength + sizeof(uint32) ==
              StatTable::kInlineNameLength);

struct StatTable::Continuation {
  uint8 kind;  // kContinuation
  uint8 reserved[3];
  uint32 next;  // the next continuation slot of the name; 0 ends it
  char name[kContinuationNameLength];
};
static_assert(sizeof(StatTable::Continuation) == StatTable::kSlotSize);
static_assert(offsetof(StatTable::Continuation, kind) ==
              offsetof(StatTable::Slot, kind));

namespace {

// The continuation slots a name of `length` bytes needs.
size_t continuations_for(size_t length) {
  if (length <= StatTable::kInlineNameLength)
    return 0;
  return (length - StatTable::kSplitNameLength +
          StatTable::kContinuationNameLength - 1) /
         StatTable::kContinuationNameLength;
}
static_assert(StatTable::kMaxNameLength < 256);  // a name length is a byte
constexpr size_t kMaxContinuations =
    (StatTable::kMaxNameLength - StatTable::kSplitNameLength +
     StatTable::kContinuationNameLength - 1) /
    StatTable::kContinuationNameLength;

// Stores `record` in the slot: false, and nothing stored, when the
// compact form cannot hold it exactly.
bool set_record(StatTable::Slot* contents, const platform::full_stat& record) {
  CompactStat compact;
  if (!compact.SetTo(record))
    return false;
  memcpy(contents->record, &compact, sizeof(compact));
  return true;
}

platform::full_stat record_of(const StatTable::Slot& contents) {
  CompactStat compact;
  memcpy(&compact, contents.record, sizeof(compact));
  return compact.ToFull();
}

bool is_named(uint8 kind) {
  return kind == StatTable::kFile || kind == StatTable::kDirectory ||
         kind == StatTable::kAsked;
}

uint32 first_continuation(const StatTable::Slot& contents) {
  uint32 slot;
  memcpy(&slot, contents.name + StatTable::kSplitNameLength, sizeof(slot));
  return slot;
}

void set_first_continuation(StatTable::Slot* contents, uint32 slot) {
  memcpy(contents->name + StatTable::kSplitNameLength, &slot, sizeof(slot));
}

}  // namespace

StatTable::StatTable(StatTable&& other) noexcept {
  *this = std::move(other);
}

StatTable& StatTable::operator=(StatTable&& other) noexcept {
  if (this == &other)
    return *this;
  fBase = std::exchange(other.fBase, nullptr);
  fCapacity = std::exchange(other.fCapacity, 0);
  fMaxEntries = std::exchange(other.fMaxEntries, 0);
  fSlots = std::exchange(other.fSlots, nullptr);
  fFree = std::move(other.fFree);
  other.fFree.clear();
  fHighWater = std::exchange(other.fHighWater, 0);
  fLive = std::exchange(other.fLive, 0);
  fContinuations = std::exchange(other.fContinuations, 0);
  fEntryCount = std::exchange(other.fEntryCount, 0);
  return *this;
}

size_t StatTable::RegionSize(uint32 slots) {
  return kHeaderSize + round_to_page(size_t(entries_for(slots)) * 8) +
         size_t(slots) * kSlotSize;
}

uint64* StatTable::_Word(size_t index) const {
  return reinterpret_cast<uint64*>(fBase) + index;
}

uint64* StatTable::_Entries() const {
  return reinterpret_cast<uint64*>(fBase + kHeaderSize);
}

uint8* StatTable::_FirstSlot() const {
  return fBase + kHeaderSize + round_to_page(size_t(fMaxEntries) * 8);
}

status_t StatTable::Format(void* address, size_t size, uint64 generation) {
  if (address == nullptr || size < kHeaderSize + kSlotSize)
    return B_BAD_VALUE;
  uint32 slots = 1;
  while (slots < kMaxSlots && RegionSize(slots * 2) <= size)
    slots *= 2;
  fBase = static_cast<uint8*>(address);
  fCapacity = slots;
  fMaxEntries = entries_for(slots);
  fSlots = _FirstSlot();
  fFree.clear();
  fHighWater = 1;  // the root
  fLive = 1;
  fContinuations = 0;
  fEntryCount = kFirstEntries;

  store(_Word(kMagicWord), uint64(kMagic) | uint64(kVersion) << 32,
        std::memory_order_relaxed);
  store(_Word(kSequenceWord), 0, std::memory_order_relaxed);
  store(_Word(kGenerationWord), generation, std::memory_order_relaxed);
  store(_Word(kEndedWord), 0, std::memory_order_relaxed);
  // Unsettled until the server counts in it.
  store(_Word(kTakenWord), 1, std::memory_order_relaxed);
  store(_Word(kAppliedWord), 0, std::memory_order_relaxed);
  store(_Word(kCapacityWord), uint64(fCapacity) | uint64(fMaxEntries) << 32,
        std::memory_order_relaxed);
  store(_Word(kEntryCountWord), fEntryCount, std::memory_order_release);
  return B_OK;
}

uint64 StatTable::_BeginWrite() {
  uint64 sequence = load(_Word(kSequenceWord), std::memory_order_relaxed);
  store(_Word(kSequenceWord), sequence + 1, std::memory_order_relaxed);
  return sequence + 2;
}

void StatTable::_EndWrite(uint64 sequence) {
  store(_Word(kSequenceWord), sequence, std::memory_order_release);
}

void StatTable::_WriteWords(uint32 slot, const void* contents) {
  uint64 words[kSlotSize / sizeof(uint64)];
  memcpy(words, contents, sizeof(words));
  uint64* target = _SlotWords(slot);
  for (size_t i = 0; i < std::size(words); i++)
    store(target + i, words[i], std::memory_order_release);
}

void StatTable::_ReadWords(uint32 slot, void* contents) const {
  uint64 words[kSlotSize / sizeof(uint64)];
  const uint64* source = _SlotWords(slot);
  for (size_t i = 0; i < std::size(words); i++)
    words[i] = load(source + i, std::memory_order_acquire);
  memcpy(contents, words, sizeof(words));
}

inline void StatTable::_ReadPart(uint32 slot, size_t offset, size_t size,
                          Slot* contents) const {
  const size_t first = offset / sizeof(uint64);
  const size_t end = (offset + size + sizeof(uint64) - 1) / sizeof(uint64);
  const uint64* source = _SlotWords(slot);
  uint8* target = reinterpret_cast<uint8*>(contents);
  for (size_t i = first; i < end; i++) {
    const uint64 word = load(source + i, std::memory_order_acquire);
    memcpy(target + i * sizeof(uint64), &word, sizeof(word));
  }
}

void StatTable::_WriteSlot(uint32 slot, const Slot& contents) {
  _WriteWords(slot, &contents);
}

void StatTable::_ReadSlot(uint32 slot, Slot* contents) const {
  _ReadWords(slot, contents);
}

uint32 StatTable::_Take() {
  if (!fFree.empty()) {
    uint32 slot = fFree.back();
    fFree.pop_back();
    fLive++;
    return slot;
  }
  if (fHighWater >= fCapacity)
    return kNoSlot;
  fLive++;
  return fHighWater++;
}

void StatTable::_Give(uint32 slot) {
  try {
    fFree.push_back(slot);
  } catch (...) {
    return;  // the slot stays unused
  }
  fLive--;
}

uint32 StatTable::Allocate() {
  return _Take();
}

void StatTable::Free(uint32 slot) {
  if (slot == kRootSlot || slot >= fHighWater)
    return;
  Unlink(slot);
  _Give(slot);
}

status_t StatTable::Link(uint32 slot, uint32 parent, const char* name,
                         Kind kind, const platform::full_stat* record) {
  size_t length = strlen(name);
  if (slot == kRootSlot || slot >= fHighWater || length == 0 ||
      length > kMaxNameLength || !is_named(kind)) {
    return B_BAD_VALUE;
  }
  Slot contents;
  _ReadSlot(slot, &contents);

  // The continuation slots of the name the slot had are used again; those
  // still missing are taken before anything changes, so that a full table
  // leaves the slot as it was but unlinked.
  uint32 chain[kMaxContinuations];
  size_t had = 0;
  if (is_named(contents.kind)) {
    uint32 at = contents.nameLength > kInlineNameLength
                    ? first_continuation(contents)
                    : 0;
    for (; at != 0 && had < kMaxContinuations; had++) {
      chain[had] = at;
      Continuation continuation;
      _ReadWords(at, &continuation);
      at = continuation.next;
    }
  }
  const size_t needed = continuations_for(length);
  for (size_t i = had; i < needed; i++) {
    chain[i] = _Take();
    if (chain[i] == kNoSlot) {
      for (size_t j = had; j < i; j++) {
        _Give(chain[j]);
        fContinuations--;
      }
      Unlink(slot);
      return B_NO_MEMORY;
    }
    fContinuations++;
  }

  const uint32 hash = hash_name(parent, name, length);
  const uint32 previousHash = is_named(contents.kind) ? _HashOf(contents) : 0;
  uint64 sequence = _BeginWrite();
  if (is_named(contents.kind)) {
    _RemoveEntry(slot, previousHash);
    if (contents.parent != parent || previousHash != hash ||
        contents.nameLength != length ||
        !_NameMatches(contents, name, length)) {
      _ClearComplete(contents.parent);
    }
  }
  // The names below a directory are keyed by its slot, wherever it is
  // linked: whether they are all there does not change with its name.
  const uint8 flags =
      contents.kind == kDirectory && kind == kDirectory ? contents.flags : 0;
  for (size_t i = needed; i < had; i++) {
    Continuation empty = {};
    _WriteWords(chain[i], &empty);
    _Give(chain[i]);
    fContinuations--;
  }

  memset(&contents, 0, sizeof(contents));
  contents.parent = parent;
  contents.nameLength = static_cast<uint8>(length);
  contents.kind = kind;
  contents.flags = flags;
  // A name that is asked has no answer here.
  if (record != nullptr && kind != kAsked)
    contents.fresh = set_record(&contents, *record);
  if (needed == 0) {
    memcpy(contents.name, name, length);
  } else {
    memcpy(contents.name, name, kSplitNameLength);
    set_first_continuation(&contents, chain[0]);
    size_t at = kSplitNameLength;
    for (size_t i = 0; i < needed; i++) {
      Continuation continuation = {};
      continuation.kind = kContinuation;
      continuation.next = i + 1 < needed ? chain[i + 1] : 0;
      const size_t part = std::min(kContinuationNameLength, length - at);
      memcpy(continuation.name, name + at, part);
      at += part;
      _WriteWords(chain[i], &continuation);
    }
  }
  _WriteSlot(slot, contents);
  _PutEntry(slot, hash);
  _EndWrite(sequence);

  if (_IndexIsFull())
    _Grow();
  return B_OK;
}

void StatTable::SetRecord(uint32 slot, const platform::full_stat* record) {
  if (slot >= fHighWater)
    return;
  uint64 sequence = _BeginWrite();
  Slot contents;
  _ReadSlot(slot, &contents);
  memset(contents.record, 0, sizeof(contents.record));
  contents.fresh = record != nullptr && set_record(&contents, *record);
  _WriteSlot(slot, contents);
  _EndWrite(sequence);
}

void StatTable::Unlink(uint32 slot) {
  if (slot == kRootSlot || slot >= fHighWater)
    return;
  Slot contents;
  _ReadSlot(slot, &contents);
  if (!is_named(contents.kind))
    return;
  const uint32 hash = _HashOf(contents);
  uint64 sequence = _BeginWrite();
  _RemoveEntry(slot, hash);
  _FreeContinuations(contents);
  _ClearComplete(contents.parent);
  memset(&contents, 0, sizeof(contents));
  _WriteSlot(slot, contents);
  _EndWrite(sequence);
}

void StatTable::_ClearComplete(uint32 directory) {
  if (directory >= fHighWater)
    return;
  Slot contents;
  _ReadSlot(directory, &contents);
  if ((contents.flags & kCompleteFlag) == 0)
    return;
  contents.flags &= ~kCompleteFlag;
  _WriteSlot(directory, contents);
}

void StatTable::SetComplete(uint32 slot, bool complete) {
  if (slot >= fHighWater || IsComplete(slot) == complete)
    return;
  uint64 sequence = _BeginWrite();
  Slot contents;
  _ReadSlot(slot, &contents);
  contents.flags = complete ? contents.flags | kCompleteFlag
                            : contents.flags & ~kCompleteFlag;
  _WriteSlot(slot, contents);
  _EndWrite(sequence);
}

bool StatTable::IsComplete(uint32 slot) const {
  if (slot >= fHighWater)
    return false;
  Slot contents;
  _ReadSlot(slot, &contents);
  return (contents.flags & kCompleteFlag) != 0;
}

uint32 StatTable::DirectoryOf(uint32 slot) const {
  if (slot == kRootSlot || slot >= fHighWater)
    return kNoSlot;
  Slot contents;
  _ReadSlot(slot, &contents);
  return is_named(contents.kind) ? contents.parent : kNoSlot;
}

void StatTable::_FreeContinuations(const Slot& contents) {
  if (contents.nameLength <= kInlineNameLength)
    return;
  uint32 at = first_continuation(contents);
  for (size_t i = 0; at != 0 && i < kMaxContinuations; i++) {
    Continuation continuation;
    _ReadWords(at, &continuation);
    Continuation empty = {};
    _WriteWords(at, &empty);
    _Give(at);
    fContinuations--;
    at = continuation.next;
  }
}

void StatTable::_PutEntry(uint32 slot, uint32 hash) {
  uint64* entries = _Entries();
  const uint32 mask = fEntryCount - 1;
  uint32 at = hash & mask;
  while (load(entries + at, std::memory_order_relaxed) != 0)
    at = (at + 1) & mask;
  store(entries + at, index_entry(slot, hash), std::memory_order_release);
}

void StatTable::_RemoveEntry(uint32 slot, uint32 hash) {
  uint64* entries = _Entries();
  const uint32 mask = fEntryCount - 1;
  const uint64 wanted = index_entry(slot, hash);
  uint32 hole = hash & mask;
  for (uint32 steps = 0;; hole = (hole + 1) & mask) {
    const uint64 entry = load(entries + hole, std::memory_order_relaxed);
    if (entry == 0 || ++steps > fEntryCount)
      return;
    if (entry == wanted)
      break;
  }
  // Every entry after the hole, up to a free place, that its home does not
  // put after the hole moves into it, so that none lies past a free place.
  for (uint32 at = (hole + 1) & mask;; at = (at + 1) & mask) {
    const uint64 entry = load(entries + at, std::memory_order_relaxed);
    if (entry == 0)
      break;
    const uint32 home = uint32(entry >> 32) & mask;
    const bool between = hole <= at ? hole < home && home <= at
                                    : hole < home || home <= at;
    if (between)
      continue;
    store(entries + hole, entry, std::memory_order_release);
    hole = at;
  }
  store(entries + hole, 0, std::memory_order_release);
}

bool StatTable::_IndexIsFull() const {
  return uint64(OwnedSlots()) * 4 > uint64(fEntryCount) * 3 &&
         fEntryCount < fMaxEntries;
}

void StatTable::_Grow() {
  uint64 sequence = _BeginWrite();
  while (_IndexIsFull())
    fEntryCount *= 2;
  uint64* entries = _Entries();
  for (uint32 i = 0; i < fEntryCount; i++)
    store(entries + i, 0, std::memory_order_release);
  for (uint32 slot = 1; slot < fHighWater; slot++) {
    Slot contents;
    _ReadSlot(slot, &contents);
    if (is_named(contents.kind))
      _PutEntry(slot, _HashOf(contents));
  }
  store(_Word(kEntryCountWord), fEntryCount, std::memory_order_release);
  _EndWrite(sequence);
}

uint32 StatTable::_HashOf(const Slot& contents) const {
  char name[kMaxNameLength + 1];
  _NameOf(contents, name);
  return hash_name(contents.parent, name, contents.nameLength);
}

void StatTable::_NameOf(const Slot& contents, char* name) const {
  const size_t length = contents.nameLength;
  if (length <= kInlineNameLength) {
    memcpy(name, contents.name, length);
  } else {
    memcpy(name, contents.name, kSplitNameLength);
    size_t at = kSplitNameLength;
    for (uint32 slot = first_continuation(contents);
         slot != 0 && at < length;) {
      Continuation continuation;
      _ReadWords(slot, &continuation);
      const size_t part = std::min(kContinuationNameLength, length - at);
      memcpy(name + at, continuation.name, part);
      at += part;
      slot = continuation.next;
    }
  }
  name[length] = '\0';
}

status_t StatTable::CopyCompacted(StatTable* target,
                                  std::vector<uint32>* moved) const {
  std::vector<bool> free;
  try {
    moved->assign(fHighWater, kNoSlot);
    free.assign(fHighWater, false);
  } catch (...) {
    return B_NO_MEMORY;
  }
  for (uint32 slot : fFree)
    free[slot] = true;

  // Every slot a node holds is numbered first, in its order here, so that
  // a name can be linked below its directory whichever comes first.
  (*moved)[kRootSlot] = kRootSlot;
  for (uint32 slot = 1; slot < fHighWater; slot++) {
    if (free[slot])
      continue;
    Slot contents;
    _ReadSlot(slot, &contents);
    if (contents.kind == kContinuation)
      continue;
    uint32 copy = target->Allocate();
    if (copy == kNoSlot)
      return B_NO_MEMORY;
    (*moved)[slot] = copy;
  }

  // The copy's index is sized for its names at once, not grown.
  while (target->_IndexIsFull())
    target->fEntryCount *= 2;
  store(target->_Word(kEntryCountWord), target->fEntryCount,
        std::memory_order_release);

  Slot contents;
  _ReadSlot(kRootSlot, &contents);
  platform::full_stat record = record_of(contents);
  target->SetRecord(kRootSlot, contents.fresh ? &record : nullptr);
  for (uint32 slot = 1; slot < fHighWater; slot++) {
    if ((*moved)[slot] == kNoSlot)
      continue;
    _ReadSlot(slot, &contents);
    if (!is_named(contents.kind) || contents.parent >= fHighWater ||
        (*moved)[contents.parent] == kNoSlot) {
      continue;
    }
    char name[kMaxNameLength + 1];
    _NameOf(contents, name);
    record = record_of(contents);
    status_t error = target->Link((*moved)[slot], (*moved)[contents.parent],
                                  name, Kind(contents.kind),
                                  contents.fresh ? &record : nullptr);
    if (error != B_OK)
      return error;
  }
  // Every name is linked again first: a complete directory is one whose
  // names are all there.
  for (uint32 slot = 0; slot < fHighWater; slot++) {
    if ((*moved)[slot] == kNoSlot)
      continue;
    _ReadSlot(slot, &contents);
    if ((contents.flags & kCompleteFlag) != 0)
      target->SetComplete((*moved)[slot], true);
  }
  return B_OK;
}

void StatTable::MarkEnded() {
  store(_Word(kEndedWord), 1, std::memory_order_release);
}

void StatTable::Beat(bigtime_t now) {
  store(_Word(kBeatWord), uint64(now), std::memory_order_relaxed);
}

uint64* StatTable::ProgressWords() {
  static_assert(kAppliedWord == kTakenWord + 1);
  return fBase != nullptr ? _Word(kTakenWord) : nullptr;
}

bool StatTable::IsSettled() const {
  if (fBase == nullptr)
    return false;
  // Applied first: equal to what was taken after it, nothing was on its
  // way when it was loaded (MonitoringProgress).
  const uint64 applied = load(_Word(kAppliedWord), std::memory_order_seq_cst);
  const uint64 taken = load(_Word(kTakenWord), std::memory_order_seq_cst);
  return applied == taken;
}

bigtime_t StatTable::LastBeat() const {
  return fBase != nullptr
             ? bigtime_t(load(_Word(kBeatWord), std::memory_order_relaxed))
             : 0;
}

status_t StatTable::Attach(const void* address, size_t size) {
  if (address == nullptr || size < kHeaderSize)
    return B_BAD_DATA;
  fBase = static_cast<uint8*>(const_cast<void*>(address));
  uint64 magic = load(_Word(kMagicWord), std::memory_order_relaxed);
  uint64 capacity = load(_Word(kCapacityWord), std::memory_order_relaxed);
  uint32 slots = static_cast<uint32>(capacity);
  uint32 entries = static_cast<uint32>(capacity >> 32);
  // A capacity past kMaxSlots would have no index.
  if (magic != (uint64(kMagic) | uint64(kVersion) << 32) || slots == 0 ||
      slots > kMaxSlots || entries != entries_for(slots) ||
      RegionSize(slots) > size) {
    fBase = nullptr;
    return B_BAD_DATA;
  }
  fCapacity = slots;
  fMaxEntries = entries;
  fSlots = _FirstSlot();
  return B_OK;
}

bool StatTable::HasEnded() const {
  return fBase == nullptr ||
         load(_Word(kEndedWord), std::memory_order_acquire) != 0;
}

uint64 StatTable::Generation() const {
  return fBase != nullptr
             ? load(_Word(kGenerationWord), std::memory_order_relaxed)
             : 0;
}

status_t StatTable::Lookup(const char* path, platform::full_stat* st) const {
  if (fBase == nullptr || path == nullptr || path[0] != '/')
    return B_NAME_NOT_FOUND;
  for (int attempt = 0; attempt < kReadAttempts; attempt++) {
    status_t result;
    platform::full_stat record;
    if (!_Walk(path, &result, &record))
      continue;
    if (result == B_OK)
      *st = record;
    return result;
  }
  return B_NAME_NOT_FOUND;
}

inline bool StatTable::_NameMatches(const Slot& found, const char* name,
                                    size_t length) const {
  if (length <= kInlineNameLength)
    return same_bytes(found.name, name, length);
  if (!same_bytes(found.name, name, kSplitNameLength))
    return false;
  uint32 slot = first_continuation(found);
  for (size_t at = kSplitNameLength; at < length;) {
    if (slot == 0 || slot >= fCapacity)
      return false;
    Continuation continuation;
    _ReadWords(slot, &continuation);
    if (continuation.kind != kContinuation)
      return false;
    const size_t part = std::min(kContinuationNameLength, length - at);
    if (memcmp(continuation.name, name + at, part) != 0)
      return false;
    at += part;
    slot = continuation.next;
  }
  return true;
}

bool StatTable::_Walk(const char* path, status_t* result,
                      platform::full_stat* st) const {
  const uint64 before = load(_Word(kSequenceWord), std::memory_order_acquire);
  if ((before & 1) != 0)
    return false;
  const uint32 entryCount = static_cast<uint32>(
      load(_Word(kEntryCountWord), std::memory_order_acquire));
  if (entryCount == 0 || entryCount > fMaxEntries ||
      (entryCount & (entryCount - 1)) != 0) {
    return false;
  }
  const uint32 mask = entryCount - 1;
  const uint64* entries = _Entries();

  *result = B_NAME_NOT_FOUND;
  // Of each slot, the walk reads the words it compares, its head and the
  // inline name, and of the last one its record; of the index, the
  // entries from the name's home to its own, which the name's hash picks
  // out, so that no other name's slot is read.
  constexpr size_t kHeader = offsetof(Slot, record);
  Slot found;
  _ReadPart(kRootSlot, 0, kHeader, &found);
  uint32 current = kRootSlot;
  // Whether the last name is absent from a complete directory.
  bool missing = false;
  const char* at = path;
  for (;;) {
    const char* slashes = at;
    while (*at == '/')
      at++;
    if (*at == '\0') {
      // A name a slash follows must be a directory's; the server says
      // what a file there is.
      if (at != slashes && current != kRootSlot && found.kind != kDirectory)
        return true;
      break;
    }
    const char* end = at;
    while (*end != '\0' && *end != '/')
      end++;
    const size_t length = size_t(end - at);
    if (length > kMaxNameLength || (at[0] == '.' &&
        (length == 1 || (length == 2 && at[1] == '.')))) {
      return true;
    }
    // Only a directory's slot has names below it.
    if (found.kind != kDirectory && current != kRootSlot)
      return true;
    const bool complete = (found.flags & kCompleteFlag) != 0;

    const uint32 hash = hash_name(current, at, length);
    uint32 slot = 0;
    for (uint32 place = hash & mask, steps = 0;; place = (place + 1) & mask) {
      const uint64 entry = load(entries + place, std::memory_order_acquire);
      if (entry == 0)
        break;
      if (++steps > entryCount)
        return false;
      if (uint32(entry >> 32) != hash)
        continue;
      const uint32 candidate = uint32(entry);
      if (candidate == 0 || candidate >= fCapacity)
        return false;
      _ReadPart(candidate, 0, kHeader, &found);
      if (is_named(found.kind) && found.parent == current &&
          found.nameLength == length &&
          _NameMatches(found, at, length)) {
        slot = candidate;
        break;
      }
    }
    if (slot == 0) {
      // Not published. Absent from a complete directory, the last name is
      // not there at all; any other name is the server's to tell.
      if (!complete || *end != '\0')
        return true;
      missing = true;
      break;
    }
    if (found.kind == kAsked)
      return true;
    current = slot;
    at = end;
  }
  if (!missing) {
    if (!found.fresh)
      return true;
    _ReadPart(current, kHeader, sizeof(found.record), &found);
  }

  if (load(_Word(kSequenceWord), std::memory_order_relaxed) != before)
    return false;
  // A table replaced by another (a compact copy, or a new server's) answers
  // nothing once its writer has moved on.
  if (load(_Word(kEndedWord), std::memory_order_acquire) != 0)
    return true;
  if (missing) {
    *result = B_ENTRY_NOT_FOUND;
    return true;
  }
  *st = record_of(found);
  *result = B_OK;
  return true;
}
