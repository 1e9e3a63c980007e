// The stat records the server publishes in shared memory, and the lookup
// of a path in them that its clients make without a round trip. The layout
// is fixed (docs/protocol.md, "Stat-table reply"); the server is its only
// writer, and every reader maps it read-only.
//
// A path is looked up component by component, as the server's resolver
// walks the cache: each published slot is one cached name, keyed by the
// slot of the directory that holds it and the name (an open-addressed
// index of their hashes leads to it without reading any other slot), with
// the record of the node it leads to when that record is fresh. A directory keeps its slot
// for as long as it is cached, whether or not it is reachable, so a moved
// directory takes every name below it along. A name longer than a slot
// holds goes on in continuation slots chained from it. A record lies in its
// slot in the compact form a node keeps (CompactStat): every field of the
// full record, each time to the nanosecond, from which a reader derives
// the 60-byte record too.
//
// A directory's slot may say that the directory is complete: then every
// name the directory holds but "." and ".." is linked below it, so that a
// name absent from it is one the directory does not hold, and a lookup
// answers it as not found. A name the table holds but does not answer (a
// symbolic link's, one on a file system the server does not answer for)
// is linked as asked, so that it keeps its directory complete.
#ifndef WIRE_STAT_TABLE_H
#define WIRE_STAT_TABLE_H

#include <cstddef>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

class StatTable {
 public:
  // Slot 0 is the root directory's; it is never linked under a name.
  static constexpr uint32 kRootSlot = 0;
  static constexpr uint32 kNoSlot = 0xffffffff;
  // The longest name published: any name the file system can hold.
  static constexpr size_t kMaxNameLength = 255;
  // A name of up to kInlineNameLength bytes lies in its slot; a longer one
  // keeps its first kSplitNameLength bytes there and goes on in
  // continuation slots of kContinuationNameLength bytes each.
  static constexpr size_t kInlineNameLength = 20;
  static constexpr size_t kSplitNameLength = 16;
  static constexpr size_t kContinuationNameLength = 104;
  static constexpr size_t kSlotSize = 112;
  static constexpr size_t kHeaderSize = 4096;
  static constexpr uint32 kMagic = 0x5354534f;  // "OSTS"
  static constexpr uint32 kVersion = 6;
  // The most slots a table has: its index's places, twice a power of two
  // of at least as many, fit in 32 bits.
  static constexpr uint32 kMaxSlots = uint32(1) << 30;

  enum Kind : uint8 {
    kUnlinked = 0,  // allocated or free, reached by no lookup
    kFile = 1,      // any node but a directory
    kDirectory = 2,
    kContinuation = 3,  // more of the name of the slot it is chained from
    kAsked = 4,  // a name that is there, of which the server must be asked
  };

  // One slot as it lies in the table, and a continuation slot
  // (StatTable.cpp).
  struct Slot;
  struct Continuation;

  StatTable() = default;
  StatTable(const StatTable&) = delete;
  StatTable& operator=(const StatTable&) = delete;
  // Hands the writer's (or the reader's) hold of a table over.
  StatTable(StatTable&& other) noexcept;
  StatTable& operator=(StatTable&& other) noexcept;

  // The bytes a table of `slots` slots needs (its index included).
  static size_t RegionSize(uint32 slots);

  // --- The writer ----------------------------------------------------------
  // One thread at a time calls these; readers may read all the while.

  // Lays out an empty table over `size` zero bytes at `address`, with the
  // root's slot allocated and unlinked. `generation` tells this table from
  // those of other server runs.
  status_t Format(void* address, size_t size, uint64 generation);

  // A free slot, unlinked; kNoSlot when the table is full.
  uint32 Allocate();
  // REQUIRES: `slot` was allocated. Unlinks it first.
  void Free(uint32 slot);

  // Links `slot` as the name `name` in the directory of slot `parent`, of
  // `kind`, with `record` when it is fresh (nullptr: reached, but not
  // answered from here). One change for readers: they see the slot as it
  // was or as it is now. B_NO_MEMORY, and the slot unlinked, when the
  // table has no room for the continuation slots of a long name.
  // REQUIRES: `slot` allocated, not the root; `name` at most
  // kMaxNameLength bytes, not "." or "..".
  // A record the compact form cannot hold exactly (CompactStat::SetTo) is
  // not published.
  status_t Link(uint32 slot, uint32 parent, const char* name, Kind kind,
                const platform::full_stat* record);
  // Sets or clears the record of a linked slot, or the root's.
  void SetRecord(uint32 slot, const platform::full_stat* record);
  // A name that leaves the directory of its slot (unlinked, or linked
  // under another directory or name) makes that directory not complete.
  void Unlink(uint32 slot);
  // Says whether the directory of `slot` is complete. REQUIRES: the caller
  // saw every name the directory holds but "." and ".." linked below
  // `slot` (DirectoryOf) and keeps clearing it when a name joins the
  // directory without being linked there.
  void SetComplete(uint32 slot, bool complete);
  bool IsComplete(uint32 slot) const;
  // The slot of the directory `slot` is linked in; kNoSlot when unlinked.
  uint32 DirectoryOf(uint32 slot) const;

  // Tells readers that no one writes the table any more.
  void MarkEnded();
  // Tells readers that the writer still runs, at `now` (system_time()).
  void Beat(bigtime_t now);
  // The header's two words of the server's notifications on their way,
  // "taken" then "applied", for publish_node_monitoring_progress; a table
  // just formatted is not settled until they are published there.
  uint64* ProgressWords();

  // The slots the table has room for.
  uint32 Capacity() const { return fCapacity; }
  // Slots allocated now, continuation slots and the root's included.
  uint32 LiveSlots() const { return fLive; }
  // Slots ever handed out: their pages are the memory the table uses.
  uint32 UsedSlots() const { return fHighWater; }
  // Whether a compact copy would use much less memory: the live slots are
  // fewer than half those ever handed out, of at least kMinSparseSlots.
  // Once copied, the table must lose half its slots again before it is
  // sparse again, so copies cost O(1) a freed slot and never follow one
  // another.
  static constexpr uint32 kMinSparseSlots = 8192;
  bool IsSparse() const {
    return fHighWater >= kMinSparseSlots && fLive < fHighWater / 2;
  }

  // Publishes everything this table holds in `target`, a table just
  // formatted, with its slots numbered anew from 1 in their order here:
  // `*moved` gets, for each slot below UsedSlots(), its number in `target`,
  // kNoSlot for a free or continuation slot. Readers of `target` see only
  // the finished copy's names if they read it once this returns.
  // B_NO_MEMORY when `target` is too small (it is then to be dropped).
  status_t CopyCompacted(StatTable* target, std::vector<uint32>* moved) const;
  // Slots allocated now that are not continuations: each belongs to one
  // node, and a compact copy moves them all.
  uint32 OwnedSlots() const { return fLive - fContinuations; }
  // The bytes of the region the table has written: its header, its index
  // in use and its slots ever handed out.
  size_t UsedBytes() const {
    return kHeaderSize + size_t(fEntryCount) * 8 +
           size_t(fHighWater) * kSlotSize;
  }

  // --- A reader ------------------------------------------------------------

  // Checks the header of a mapped table. B_BAD_DATA unless it is a table
  // of this layout that fits `size`.
  status_t Attach(const void* address, size_t size);

  // B_OK and the record of `path` when the table answers it as the server
  // would; B_ENTRY_NOT_FOUND when it answers that the path names nothing
  // (its last name is absent from a complete directory, every name before
  // it found); otherwise B_NAME_NOT_FOUND, and the server must be asked:
  // the path is not published (not cached, stale, behind a symbolic link,
  // "." or "..", relative, a file a slash follows), or the writer kept
  // changing the table.
  status_t Lookup(const char* path, platform::full_stat* st) const;

  // Whether the server had applied every notification it took from the
  // kernel when this looked: the table then holds every change whose event
  // was read before. Which events the kernel still queues, a probe of its
  // queue tells (ReadinessProbe), asked before this.
  bool IsSettled() const;
  // Whether the writer has ended; its answers may then be old.
  bool HasEnded() const;
  // When the writer last said it runs (system_time()).
  bigtime_t LastBeat() const;
  uint64 Generation() const;

 private:
  uint64* _Word(size_t offset) const;
  uint64* _Entries() const;
  uint8* _FirstSlot() const;
  uint64* _SlotWords(uint32 slot) const {
    return reinterpret_cast<uint64*>(fSlots + size_t(slot) * kSlotSize);
  }

  uint64 _BeginWrite();
  void _EndWrite(uint64 sequence);
  void _WriteWords(uint32 slot, const void* contents);
  void _ReadWords(uint32 slot, void* contents) const;
  // Reads the words of `slot` that hold its bytes [offset, offset + size)
  // into the same place of `contents`, as _ReadWords does: a reader's walk
  // reads no more of a slot than it compares.
  void _ReadPart(uint32 slot, size_t offset, size_t size,
                 Slot* contents) const;
  void _WriteSlot(uint32 slot, const Slot& contents);
  void _ReadSlot(uint32 slot, Slot* contents) const;
  // Puts the index entry of `slot`, a name of `hash`, in the first free
  // place from its home; removes it, moving back those after it that
  // belong before. REQUIRES: inside a change.
  void _PutEntry(uint32 slot, uint32 hash);
  void _RemoveEntry(uint32 slot, uint32 hash);
  // Whether the index holds more than three quarters of the names its
  // places could, and could grow.
  bool _IndexIsFull() const;
  // REQUIRES: inside a change.
  void _ClearComplete(uint32 directory);
  // Clears and frees the continuation slots chained from `contents`.
  // REQUIRES: inside a change.
  void _FreeContinuations(const Slot& contents);
  // A slot off the free list or above the high-water mark; kNoSlot when
  // there is none. Counts it live.
  uint32 _Take();
  void _Give(uint32 slot);
  void _Grow();
  // The name of a linked slot, as the writer stored it; `name` holds at
  // least kMaxNameLength + 1 bytes.
  void _NameOf(const Slot& contents, char* name) const;
  // The hash of a linked slot's name in its directory: its index entry's.
  uint32 _HashOf(const Slot& contents) const;

  // One walk of `path`; false when it met something only a concurrent
  // change explains (the caller retries).
  bool _Walk(const char* path, status_t* result,
             platform::full_stat* st) const;
  // Whether the slot read as `found` holds the name of `length` bytes at
  // `name`, its continuation slots read as a reader reads.
  bool _NameMatches(const Slot& found, const char* name,
                    size_t length) const;

  uint8* fBase = nullptr;
  uint32 fCapacity = 0;     // slots
  uint32 fMaxEntries = 0;  // places the index can grow to
  uint8* fSlots = nullptr;  // slot 0

  // The writer's own: never read by readers.
  std::vector<uint32> fFree;
  uint32 fHighWater = 0;
  uint32 fLive = 0;
  uint32 fContinuations = 0;
  uint32 fEntryCount = 0;  // places of the index in use
};

#endif  // WIRE_STAT_TABLE_H
