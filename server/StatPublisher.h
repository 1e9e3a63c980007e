// Publishes what the server would answer for each cached name in a shared
// stat table that its user's clients map read-only and look paths up in
// without asking. The server's one writer of the table.
#ifndef SERVER_STAT_PUBLISHER_H
#define SERVER_STAT_PUBLISHER_H

#include <atomic>

#include "manager/NodeManager.h"
#include "manager/NodeObserver.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/kernel/SharedMemory.h"
#include "wire/StatTable.h"

class Directory;
class Entry;
class NodeManager;

// A name is published while it is its node's primary entry, in a
// directory, and not "." or ".."; a symbolic link's name, and one on a file
// system the cache does not answer for (procfs, sysfs, network or FUSE
// file systems, whose changes nothing notifies, and whose paths may name
// the asking process), as asked. Its record is published only while fresh.
//
// A directory's slot says it is complete only while every name it lists
// but "." and ".." is linked below it (so that a name absent there is
// answered as not found): set when a complete directory is listed and
// found so, cleared when it becomes incomplete, when a name joins it that
// is not linked there (a second name of a node, a name the table has no
// room for), and by the table when a name leaves it.
// Every change comes through NodeObserver under the manager's lock, in the
// change itself, so that the table never shows what the cache no longer
// holds. Each directory keeps its slot while it is cached, linked or not,
// so that the names below it stay keyed to it.
//
// A table whose live slots fell below half of those it ever used is
// replaced by a compact copy in a new region, its own generation, and then
// marked ended: its readers go and ask for the new one, as they do when a
// server restarts, and its memory goes with their last mapping of it.
class StatPublisher : public NodeObserver {
 public:
  // The slots of the table it starts with: its reserve of shared memory
  // is RegionSize(kSlots), of which pages cost memory only once used. A
  // table with no slot left is replaced by a copy with twice as many (up
  // to StatTable::kMaxSlots), as a sparse one is by a compact copy, so
  // that no number of cached names is too many to publish. The copy holds
  // the manager's lock about 30 ms a 100,000 names (1.3 s at the first
  // growth, past 4 million), once each time the names double.
  static constexpr uint32 kSlots = 1 << 22;

  StatPublisher() = default;
  ~StatPublisher() override;

  // Makes the table with `slots` slots, publishes the root's record and
  // installs the publisher as the observer of `manager`. Cached nodes are
  // published from their next change on.
  // REQUIRES: `manager`, the one manager, is initialised.
  status_t Start(NodeManager* manager, uint32 slots = kSlots)
      REQUIRES(NodeManager::GetDefault());
  // Marks the table ended for its readers and removes the observer. Takes
  // the manager's lock.
  void Stop() EXCLUDES(NodeManager::GetDefault());
  // Tells readers that the server still runs; they stop trusting a table
  // whose writer has been silent for long (a server that was killed).
  // Called from any thread between Start and Stop.
  void Beat();

  // A descriptor of the current table for a reader to map, and its
  // generation; beats too. B_UNSUPPORTED when there is no table (before
  // Start, or after a failed one), B_NO_MORE_FDS without a descriptor.
  // Called from any thread.
  status_t Share(platform::FileDescriptor* memory, uint64* generation);

  // Replaces a sparse table by its compact copy, if one became sparse
  // and no name was freed since the call before, or the copy has waited
  // kMaxShrinkDelay calls: one copy then follows a burst of removals (an
  // rm -rf) and holds what is left at its end. Called from one thread at a
  // time, about once a second, between Start and Stop, without the
  // manager's lock, which it takes for the copy: about 30 ms for 100,000
  // names left (bench/StatTableBench.cpp), once at least as many went.
  static constexpr int kMaxShrinkDelay = 10;
  void ShrinkIfSparse() EXCLUDES(NodeManager::GetDefault());
  // Replaces the table by its compact copy, sparse or not. B_ERROR, and
  // the table kept, when a slot's owner could not be found.
  status_t Shrink() REQUIRES(NodeManager::GetDefault());
  // The slots of the current table.
  uint32 Capacity() const REQUIRES(NodeManager::GetDefault()) {
    return fTable.Capacity();
  }

  void NodeChanged(Node* node) REQUIRES(NodeManager::GetDefault()) override;
  void NodeDeleted(Node* node) REQUIRES(NodeManager::GetDefault()) override;
  void DirectoryChanged(Directory* directory, Entry* joined)
      REQUIRES(NodeManager::GetDefault()) override;

 private:
  // The slot of `directory`, allocated (and linked when it may be) if it
  // had none; kNoSlot when the table is full.
  // `changing`, the node whose change asks, may not be registered yet.
  uint32 _SlotOf(Directory* directory, Node* changing)
      REQUIRES(NodeManager::GetDefault());
  // Whether the server answers from its cache for the node of `entry`.
  static bool _IsAnswered(Entry* entry) REQUIRES(NodeManager::GetDefault());
  // Whether `entry` is linked below `directory`'s slot.
  bool _IsLinked(Entry* entry, uint32 directory) const
      REQUIRES(NodeManager::GetDefault());
  // Frees `slot` and says when the table became sparse.
  void _Free(uint32 slot);
  // A slot off the table; when it has none left, after replacing the
  // table by a copy with twice as many slots, which gives every node's
  // slot a new number. kNoSlot when not even that has room.
  uint32 _Allocate(Node* changing) REQUIRES(NodeManager::GetDefault());
  // Replaces the table by a compact copy with room for `slots` slots;
  // every node that holds a slot gets its number in the copy: the
  // manager's nodes, and `changing` (which may not be registered yet, or
  // nullptr). B_ERROR, and the table kept, when a slot's owner could not be
  // found.
  status_t _Replace(uint32 slots, Node* changing)
      REQUIRES(NodeManager::GetDefault());
  // Replaces the table by a copy with twice its slots.
  status_t _Grow(Node* changing) REQUIRES(NodeManager::GetDefault());

  NodeManager* fManager = nullptr;
  uint32 fSlots = 0;
  // Which table is current changes only under both the manager's lock
  // and fShareLock; it is read under either, and written under the
  // manager's lock (but for the heartbeat, written under fShareLock).
  // fMemory is touched only under fShareLock. fTable carries no mark: a
  // member the analysis guards needs its lock for every read, and "either
  // lock to read, both to change" is not a rule it can state.
  platform::Mutex fShareLock;
  platform::SharedMemory fMemory GUARDED_BY(fShareLock);
  StatTable fTable;
  std::atomic<bool> fSparse{false};
  std::atomic<uint64> fFrees{0};  // slots freed so far
  // ShrinkIfSparse's own: fFrees when it last looked, and the calls it has
  // waited for the removals to end.
  uint64 fFreesSeen = 0;
  int fShrinkDelay = 0;
  // When a growth that failed may be tried again (system_time()).
  static constexpr bigtime_t kGrowthRetryDelay = 1000000;
  bigtime_t fNextGrowth = 0;
};

#endif  // SERVER_STAT_PUBLISHER_H
