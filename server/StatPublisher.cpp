#include "server/StatPublisher.h"

#include <cstring>
#include <utility>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"
#include "manager/NodeManager.h"
#include "platform/base/MutexLock.h"
#include "platform/base/PathNames.h"
#include "platform/kernel/OS.h"
#include "platform/kit/Autolock.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "resolver/PathResolver.h"

StatPublisher::~StatPublisher() {
  if (fManager != nullptr)
    Stop();
}

namespace {

const char* const kMemoryName = "ostrevel-stat-table";

}  // namespace

status_t StatPublisher::Start(NodeManager* manager, uint32 slots) {
  Directory* root = manager->GetRootDirectory();
  if (root == nullptr)
    return B_NO_INIT;
  platform::SharedMemory memory;
  status_t error = memory.Create(kMemoryName, StatTable::RegionSize(slots));
  if (error != B_OK)
    return error;
  StatTable table;
  const uint64 generation =
      uint64(system_time()) ^ (uint64(uint32(find_thread(nullptr))) << 40);
  error = table.Format(memory.Address(), memory.Size(), generation | 1);
  if (error != B_OK)
    return error;
  table.Beat(system_time());
  {
    platform::MutexLock guard(fShareLock);
    fMemory = std::move(memory);
    fTable = std::move(table);
  }
  fManager = manager;
  fSlots = slots;
  // Slots a publisher before this one gave are not this table's.
  manager->ForEachNode(
      [](Node* node) { node->SetPublishedSlot(Node::kNoPublishedSlot); });
  root->SetPublishedSlot(StatTable::kRootSlot);
  NodeChanged(root);
  manager->SetNodeObserver(this);
  publish_node_monitoring_progress(fTable.ProgressWords());
  return B_OK;
}

void StatPublisher::Stop() {
  if (fManager == nullptr)
    return;
  BAutolock locker(NodeManager::GetDefault());
  fManager->SetNodeObserver(nullptr);
  withdraw_node_monitoring_progress(fTable.ProgressWords());
  fTable.MarkEnded();
  fManager = nullptr;
}

void StatPublisher::Beat() {
  platform::MutexLock guard(fShareLock);
  if (fMemory.IsValid())
    fTable.Beat(system_time());
}

status_t StatPublisher::Share(platform::FileDescriptor* memory,
                              uint64* generation) {
  platform::MutexLock guard(fShareLock);
  if (!fMemory.IsValid())
    return B_UNSUPPORTED;
  platform::FileDescriptor descriptor = fMemory.ReaderDescriptor();
  if (!descriptor.IsValid())
    return B_NO_MORE_FDS;
  // A client maps the table after finding it silent: it is not.
  fTable.Beat(system_time());
  *memory = std::move(descriptor);
  *generation = fTable.Generation();
  return B_OK;
}

void StatPublisher::ShrinkIfSparse() {
  if (!fSparse.load(std::memory_order_relaxed))
    return;
  const uint64 frees = fFrees.load(std::memory_order_relaxed);
  if (frees != fFreesSeen && fShrinkDelay < kMaxShrinkDelay) {
    fFreesSeen = frees;
    fShrinkDelay++;
    return;
  }
  fFreesSeen = frees;
  fShrinkDelay = 0;
  fSparse.store(false, std::memory_order_relaxed);
  BAutolock locker(NodeManager::GetDefault());
  if (locker.IsLocked() && fTable.IsSparse())
    Shrink();
}

status_t StatPublisher::Shrink() {
  return _Replace(fSlots, nullptr);
}

status_t StatPublisher::_Grow(Node* changing) {
  if (fSlots > StatTable::kMaxSlots / 2)
    return B_NO_MEMORY;
  // A copy costs time under the manager's lock in proportion to the
  // names; one that failed is not tried again at every name that follows.
  const bigtime_t now = system_time();
  if (now < fNextGrowth)
    return B_NO_MEMORY;
  status_t error = _Replace(fSlots * 2, changing);
  if (error == B_OK)
    fSlots *= 2;
  else
    fNextGrowth = now + kGrowthRetryDelay;
  return error;
}

uint32 StatPublisher::_Allocate(Node* changing) {
  uint32 slot = fTable.Allocate();
  if (slot == StatTable::kNoSlot && _Grow(changing) == B_OK)
    slot = fTable.Allocate();
  return slot;
}

status_t StatPublisher::_Replace(uint32 slots, Node* changing) {
  platform::SharedMemory memory;
  status_t error = memory.Create(kMemoryName, StatTable::RegionSize(slots));
  if (error != B_OK)
    return error;
  StatTable table;
  // Another generation than the table's, so that no reader takes one for
  // the other.
  error = table.Format(memory.Address(), memory.Size(),
                       fTable.Generation() + 2);
  std::vector<uint32> moved;
  if (error == B_OK)
    error = fTable.CopyCompacted(&table, &moved);
  if (error != B_OK)
    return error;

  // Every node that holds a slot gets its number in the copy. One the walk
  // does not meet would keep a number the copy gave to another; then the
  // copy is given up.
  std::vector<Node*> owners;
  try {
    owners.reserve(fTable.OwnedSlots());
  } catch (...) {
    return B_NO_MEMORY;
  }
  bool known = true;
  auto own = [&](Node* node) {
    uint32 slot = node->GetPublishedSlot();
    if (slot == Node::kNoPublishedSlot)
      return;
    if (slot >= moved.size() || moved[slot] == StatTable::kNoSlot ||
        owners.size() == owners.capacity()) {
      known = false;
      return;
    }
    owners.push_back(node);
  };
  fManager->ForEachNode([&](Node* node) {
    if (node != changing)
      own(node);
  });
  if (changing != nullptr)
    own(changing);
  if (!known || owners.size() != fTable.OwnedSlots())
    return B_ERROR;
  for (Node* node : owners)
    node->SetPublishedSlot(moved[node->GetPublishedSlot()]);

  table.Beat(system_time());
  // The old table's counts stop and show something on its way: no reader
  // of it takes its answers for settled until it sees it ended.
  publish_node_monitoring_progress(table.ProgressWords());
  {
    platform::MutexLock guard(fShareLock);
    std::swap(fMemory, memory);
    std::swap(fTable, table);
  }
  // Before any further change reaches only the copy: the manager's lock is
  // still held. The old region goes with this mapping and the readers'.
  table.MarkEnded();
  return B_OK;
}

void StatPublisher::_Free(uint32 slot) {
  fTable.Free(slot);
  fFrees.fetch_add(1, std::memory_order_relaxed);
  if (fTable.IsSparse())
    fSparse.store(true, std::memory_order_relaxed);
}

void StatPublisher::NodeChanged(Node* node) {
  const bool fresh = node->IsStatValid();
  platform::full_stat record;
  if (fresh)
    record = node->GetStat();
  if (node == fManager->GetRootDirectory()) {
    fTable.SetRecord(StatTable::kRootSlot, fresh ? &record : nullptr);
    return;
  }

  Directory* directory = dynamic_cast<Directory*>(node);
  Entry* entry = node->GetEntry();
  Directory* parent = entry != nullptr ? entry->GetParent() : nullptr;
  const char* name = entry != nullptr ? entry->GetName() : "";
  bool linkable = parent != nullptr && !platform::is_dot_or_dotdot(name) &&
                  strlen(name) <= StatTable::kMaxNameLength;
  StatTable::Kind kind =
      directory != nullptr ? StatTable::kDirectory : StatTable::kFile;
  if (linkable &&
      (dynamic_cast<SymLink*>(node) != nullptr || !_IsAnswered(entry))) {
    kind = StatTable::kAsked;
  }
  uint32 parentSlot = linkable ? _SlotOf(parent, node) : StatTable::kNoSlot;
  // Read after the directory's: a table grown to give it a slot gave every
  // slot a new number.
  uint32 slot = node->GetPublishedSlot();
  if (parentSlot == StatTable::kNoSlot) {
    if (slot == Node::kNoPublishedSlot)
      return;
    // A directory keeps its slot: the names below it are keyed to it.
    if (directory != nullptr) {
      fTable.Unlink(slot);
    } else {
      _Free(slot);
      node->SetPublishedSlot(Node::kNoPublishedSlot);
    }
    return;
  }

  if (slot == Node::kNoPublishedSlot) {
    slot = _Allocate(node);
    if (slot == StatTable::kNoSlot)
      return;
    node->SetPublishedSlot(slot);
    parentSlot = parent->GetPublishedSlot();
  }
  // A long name's continuation slots may be what the table has no room
  // for: then it grows. A name not even a grown table has room for is not
  // published; its node keeps the slot, unlinked, for a later change.
  status_t error =
      fTable.Link(slot, parentSlot, name, kind, fresh ? &record : nullptr);
  if (error == B_NO_MEMORY && _Grow(node) == B_OK) {
    fTable.Link(node->GetPublishedSlot(), parent->GetPublishedSlot(), name,
                kind, fresh ? &record : nullptr);
  }
}

void StatPublisher::NodeDeleted(Node* node) {
  uint32 slot = node->GetPublishedSlot();
  if (slot == Node::kNoPublishedSlot || slot == StatTable::kRootSlot)
    return;
  _Free(slot);
  node->SetPublishedSlot(Node::kNoPublishedSlot);
}

void StatPublisher::DirectoryChanged(Directory* directory, Entry* joined) {
  const uint32 slot = directory->GetPublishedSlot();
  if (slot == Node::kNoPublishedSlot)
    return;
  if (joined != nullptr) {
    // A name joins a complete directory once its node has been told of
    // it: unless it is linked by then, it never will be below the slot.
    if (!platform::is_dot_or_dotdot(joined->GetName()) &&
        fTable.IsComplete(slot) && !_IsLinked(joined, slot)) {
      fTable.SetComplete(slot, false);
    }
    return;
  }
  if (!directory->IsComplete() || !directory->IsWatched()) {
    fTable.SetComplete(slot, false);
    return;
  }
  if (fTable.IsComplete(slot))
    return;
  // The listing that asked costs as much as this look at every name.
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = directory->GetNextEntry(entry)) {
    if (!platform::is_dot_or_dotdot(entry->GetName()) &&
        !_IsLinked(entry, slot)) {
      return;
    }
  }
  fTable.SetComplete(slot, true);
}

bool StatPublisher::_IsLinked(Entry* entry, uint32 directory) const {
  Node* node = entry->GetNode();
  return node != nullptr && node->GetEntry() == entry &&
         node->GetPublishedSlot() != Node::kNoPublishedSlot &&
         fTable.DirectoryOf(node->GetPublishedSlot()) == directory;
}

bool StatPublisher::_IsAnswered(Entry* entry) {
  // The resolver asks of the directories a path goes through and of the
  // node it ends at; a published directory is one of the first, a
  // published file the second. Where it cannot tell, the server would
  // answer, but may refuse the next time.
  bool known;
  return PathResolver::IsCacheable(entry, &known) && known;
}

uint32 StatPublisher::_SlotOf(Directory* directory, Node* changing) {
  uint32 slot = directory->GetPublishedSlot();
  if (slot != Node::kNoPublishedSlot)
    return slot;
  slot = _Allocate(changing);
  if (slot == StatTable::kNoSlot)
    return StatTable::kNoSlot;
  directory->SetPublishedSlot(slot);
  NodeChanged(directory);
  // Its linking may have grown the table, which numbered it anew.
  return directory->GetPublishedSlot();
}
