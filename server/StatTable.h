// The stat records the server publishes in shared memory, and the lookup
// of a path in them that its clients make without a round trip. The layout
// is fixed (docs/protocol.md, "Stat-table reply"); the server is its only
// writer, and every reader maps it read-only.
//
// A path is looked up component by component, as the server's resolver
// walks the cache: each published slot is one cached name, keyed by the
// slot of the directory that holds it and the name, with the record of the
// node it leads to when that record is fresh. A directory keeps its slot
// for as long as it is cached, whether or not it is reachable, so a moved
// directory takes every name below it along.
#ifndef SERVER_STAT_TABLE_H
#define SERVER_STAT_TABLE_H

#include <cstddef>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

class StatTable {
 public:
  // Slot 0 is the root directory's; it is never linked under a name.
  static constexpr uint32 kRootSlot = 0;
  static constexpr uint32 kNoSlot = 0xffffffff;
  // The longest name a slot holds; a longer one is not published.
  static constexpr size_t kMaxNameLength = 52;
  static constexpr size_t kSlotSize = 128;
  static constexpr size_t kHeaderSize = 4096;
  static constexpr uint32 kMagic = 0x5354534f;  // "OSTS"
  static constexpr uint32 kVersion = 1;

  enum Kind : uint8 {
    kUnlinked = 0,  // allocated or free, reached by no lookup
    kFile = 1,      // any node but a directory
    kDirectory = 2,
  };

  // One slot as it lies in the table (StatTable.cpp).
  struct Slot;

  StatTable() = default;
  StatTable(const StatTable&) = delete;
  StatTable& operator=(const StatTable&) = delete;

  // The bytes a table of `slots` slots needs (its buckets included).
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
  // `kind`, with `record` when it is fresh (NULL: reached, but not
  // answered from here). One change for readers: they see the slot as it
  // was or as it is now. REQUIRES: `slot` allocated, not the root; `name`
  // at most kMaxNameLength bytes, not "." or "..".
  void Link(uint32 slot, uint32 parent, const char* name, Kind kind,
            const platform::stat* record);
  // Sets or clears the record of a linked slot, or the root's.
  void SetRecord(uint32 slot, const platform::stat* record);
  void Unlink(uint32 slot);

  // Tells readers that no one writes the table any more.
  void MarkEnded();
  // Tells readers that the writer still runs, at `now` (system_time()).
  void Beat(bigtime_t now);

  uint32 LiveSlots() const { return fLive; }
  // Slots ever handed out: their pages are the memory the table uses.
  uint32 UsedSlots() const { return fHighWater; }
  // The bytes of the region the table has written: its header, its buckets
  // in use and its slots ever handed out.
  size_t UsedBytes() const {
    return kHeaderSize + size_t(fBucketCount) * 4 +
           size_t(fHighWater) * kSlotSize;
  }

  // --- A reader ------------------------------------------------------------

  // Checks the header of a mapped table. B_BAD_DATA unless it is a table
  // of this layout that fits `size`.
  status_t Attach(const void* address, size_t size);

  // B_OK and the record of `path` when the table answers it as the server
  // would; otherwise B_ENTRY_NOT_FOUND, and the server must be asked:
  // the path is not published (not cached, stale, behind a symbolic link,
  // "." or "..", relative), or the writer kept changing the table.
  status_t Lookup(const char* path, platform::stat* st) const;

  // Whether the writer has ended; its answers may then be old.
  bool HasEnded() const;
  // When the writer last said it runs (system_time()).
  bigtime_t LastBeat() const;
  uint64 Generation() const;

 private:
  uint64* _Word(size_t offset) const;
  uint32* _Buckets() const;
  uint64* _SlotWords(uint32 slot) const;

  uint64 _BeginWrite();
  void _EndWrite(uint64 sequence);
  void _WriteSlot(uint32 slot, const Slot& contents);
  void _ReadSlot(uint32 slot, Slot* contents) const;
  void _UnlinkFromChain(uint32 slot, const Slot& contents);
  void _Grow();

  // One walk of `path`; false when it met something only a concurrent
  // change explains (the caller retries).
  bool _Walk(const char* path, status_t* result, platform::stat* st) const;

  uint8* fBase = nullptr;
  uint32 fCapacity = 0;     // slots
  uint32 fMaxBuckets = 0;

  // The writer's own: never read by readers.
  std::vector<uint32> fFree;
  uint32 fHighWater = 0;
  uint32 fLive = 0;
  uint32 fBucketCount = 0;
};

#endif  // SERVER_STAT_TABLE_H
