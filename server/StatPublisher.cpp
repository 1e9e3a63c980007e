#include "server/StatPublisher.h"

#include <cstring>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"
#include "manager/NodeManager.h"
#include "platform/base/PathNames.h"
#include "platform/kernel/OS.h"
#include "platform/kit/Autolock.h"
#include "resolver/PathResolver.h"

StatPublisher::~StatPublisher() {
  if (fManager != nullptr)
    Stop();
}

status_t StatPublisher::Start(NodeManager* manager, uint32 slots) {
  Directory* root = manager->GetRootDirectory();
  if (root == NULL)
    return B_NO_INIT;
  status_t error = fMemory.Create("ostrevel-stat-table",
                                  StatTable::RegionSize(slots));
  if (error != B_OK)
    return error;
  const uint64 generation =
      uint64(system_time()) ^ (uint64(uint32(find_thread(NULL))) << 40);
  error = fTable.Format(fMemory.Address(), fMemory.Size(), generation | 1);
  if (error != B_OK) {
    fMemory.Unset();
    return error;
  }
  fManager = manager;
  fTable.Beat(system_time());
  root->SetPublishedSlot(StatTable::kRootSlot);
  NodeChanged(root);
  manager->SetNodeObserver(this);
  return B_OK;
}

void StatPublisher::Stop() {
  if (fManager == nullptr)
    return;
  BAutolock locker(fManager);
  fManager->SetNodeObserver(NULL);
  fTable.MarkEnded();
  fManager = nullptr;
}

void StatPublisher::Beat() {
  if (fManager != nullptr)
    fTable.Beat(system_time());
}

void StatPublisher::NodeChanged(Node* node) {
  const bool fresh = node->IsStatValid();
  platform::stat record;
  if (fresh)
    record = platform::to_stat(node->GetStat());
  uint32 slot = node->GetPublishedSlot();
  if (node == fManager->GetRootDirectory()) {
    fTable.SetRecord(StatTable::kRootSlot, fresh ? &record : nullptr);
    return;
  }

  Directory* directory = dynamic_cast<Directory*>(node);
  Entry* entry = node->GetEntry();
  Directory* parent = entry != NULL ? entry->GetParent() : NULL;
  const char* name = entry != NULL ? entry->GetName() : "";
  bool linkable = parent != NULL && dynamic_cast<SymLink*>(node) == NULL &&
                  !platform::is_dot_or_dotdot(name) &&
                  strlen(name) <= StatTable::kMaxNameLength &&
                  _IsAnswered(entry);
  uint32 parentSlot = linkable ? _SlotOf(parent) : StatTable::kNoSlot;
  if (parentSlot == StatTable::kNoSlot) {
    if (slot == Node::kNoPublishedSlot)
      return;
    // A directory keeps its slot: the names below it are keyed to it.
    if (directory != NULL) {
      fTable.Unlink(slot);
    } else {
      fTable.Free(slot);
      node->SetPublishedSlot(Node::kNoPublishedSlot);
    }
    return;
  }

  if (slot == Node::kNoPublishedSlot) {
    slot = fTable.Allocate();
    if (slot == StatTable::kNoSlot)
      return;
    node->SetPublishedSlot(slot);
  }
  fTable.Link(slot, parentSlot, name,
              directory != NULL ? StatTable::kDirectory : StatTable::kFile,
              fresh ? &record : nullptr);
}

void StatPublisher::NodeDeleted(Node* node) {
  uint32 slot = node->GetPublishedSlot();
  if (slot == Node::kNoPublishedSlot || slot == StatTable::kRootSlot)
    return;
  fTable.Free(slot);
  node->SetPublishedSlot(Node::kNoPublishedSlot);
}

bool StatPublisher::_IsAnswered(Entry* entry) {
  // The resolver asks of the directories a path goes through and of the
  // node it ends at; a published directory is one of the first, a
  // published file the second. Where it cannot tell, the server would
  // answer, but may refuse the next time.
  bool known;
  return PathResolver::IsCacheable(entry, &known) && known;
}

uint32 StatPublisher::_SlotOf(Directory* directory) {
  uint32 slot = directory->GetPublishedSlot();
  if (slot != Node::kNoPublishedSlot)
    return slot;
  slot = fTable.Allocate();
  if (slot == StatTable::kNoSlot)
    return StatTable::kNoSlot;
  directory->SetPublishedSlot(slot);
  NodeChanged(directory);
  return slot;
}
