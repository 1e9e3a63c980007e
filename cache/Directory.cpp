#include "cache/Directory.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "cache/Entry.h"
#include "cache/Reference.h"
#include "manager/NodeManager.h"
#include "platform/base/DirectoryStream.h"
#include "platform/base/PathNames.h"
#include "platform/monitoring/DirectoryReader.h"
#include "platform/monitoring/NodeMonitoring.h"

namespace {

bool is_dot(const char* name) {
  return std::strcmp(name, ".") == 0;
}

}  // namespace

Directory::Directory(const platform::full_stat& st)
    : Node(st),
      fFirstEntry(nullptr),
      fLastEntry(nullptr),
      fIsComplete(false) {
}

Directory::~Directory() {
  // No entry that names this directory as its parent may outlive it: an
  // entry's key and its release go through its parent. Each listed entry is
  // therefore detached as the node manager removes an entry (unlisted, no
  // longer its node's primary entry, unlinked from its node), so that it is
  // released now, while this directory can still give its key. An entry
  // that left the list earlier was detached in the same way then.
  while (Entry* entry = fFirstEntry) {
    Reference<Entry> hold(entry);
    _Unlist(entry);
    Node* node = entry->GetNode();
    if (node != nullptr && node->GetEntry() == entry)
      node->SetEntry(nullptr);
    entry->SetNode(nullptr);
  }
}

status_t Directory::SetTo(Entry* entry, const found_place* found) {
  return Node::SetTo(entry, found);
}

status_t Directory::FindEntry(const char* name, Entry** entry) {
  node_ref ref = GetNodeRef();
  entry_ref key(ref.device, ref.node, name);
  NodeManager* manager = NodeManager::GetDefault();
  if (fIsComplete) {
    // A complete list is the whole truth: a name not cached does not exist.
    *entry = manager->GetEntry(key);
    return *entry != nullptr ? B_OK : B_ENTRY_NOT_FOUND;
  }
  return manager->CreateEntry(key, nullptr, entry);
}

Entry* Directory::GetNextEntry(Entry* entry) const {
  return entry != nullptr ? entry->GetNext() : nullptr;
}

status_t Directory::ReadAllEntries() {
  if (fIsComplete) {
    NodeManager::GetDefault()->DirectoryChanged(this, nullptr);
    return B_OK;
  }
  // Read through the directory's own descriptor, found by its identity:
  // each name comes with its record, looked up relative to the directory,
  // so a rename of the directory or of one above it during the read does
  // not make it read another directory.
  node_ref self = GetNodeRef();
  // Taken before any record is read: a change reported between the read of
  // a name's record and its node's watch would be lost (_ReadAgainIfMissed).
  const uint64 missedBefore = node_monitoring_missed_changes(self);
  platform::DirectoryReader reader;
  status_t error = reader.Open(self);
  if (error != B_OK)
    return error;
  // Names cached before the read, by lookups or by an earlier complete
  // list, stand for the file system as it was then; a name the read does
  // not give may have gone since without a notification that could still
  // reach it (its directory was not complete then). Only those are
  // remembered.
  bool hadEntries = false;
  for (Entry* entry = fFirstEntry; entry != nullptr; entry = entry->GetNext()) {
    if (!platform::is_dot_or_dotdot(entry->GetName())) {
      hadEntries = true;
      break;
    }
  }
  std::unordered_set<std::string> listed;
  // A name that could not be cached (its record could not be read, no
  // watch or memory to be had) is still there: the list is not whole, and
  // the listing fails with that first failure instead of answering without
  // the name. The names cached stay, and the next listing tries again.
  NodeManager* manager = NodeManager::GetDefault();
  status_t missing = B_OK;
  for (;;) {
    const char* name;
    platform::full_stat st;
    status_t status = reader.Next(&name, &st);
    if (status == B_ENTRY_NOT_FOUND)
      break;
    if (status == B_OK) {
      if (hadEntries)
        listed.insert(name);
      Entry* entry;
      status = platform::is_dot_or_dotdot(name)
                   ? FindEntry(name, &entry)
                   : manager->CreateEntryFound(
                         entry_ref(self.device, self.node, name), st, &entry);
    }
    if (status != B_OK && missing == B_OK)
      missing = status;
  }
  _ReadAgainIfMissed(missedBefore);
  if (missing != B_OK)
    return missing;
  fIsComplete = true;
  // The removals can release this directory.
  Reference<Directory> hold(this);
  if (hadEntries)
    _DropUnlisted(listed);
  manager->DirectoryChanged(this, nullptr);
  return B_OK;
}

void Directory::MarkIncomplete() {
  fIsComplete = false;
  NodeManager::GetDefault()->DirectoryChanged(this, nullptr);
}

// A change to a name's node made after the read took its record and
// reported before the node had a watch reached no watch: the directory's
// watch knew no such name yet. When one came during the read, every record
// the directory lists is read again (a change reported from now on finds
// its watch). Rare, so no effort goes into finding which.
void Directory::_ReadAgainIfMissed(uint64 missedBefore) {
  if (node_monitoring_missed_changes(GetNodeRef()) == missedBefore)
    return;
  for (Entry* entry = fFirstEntry; entry != nullptr; entry = entry->GetNext()) {
    Node* node = entry->GetNode();
    if (node != nullptr && !platform::is_dot_or_dotdot(entry->GetName()))
      node->RereadStat();
  }
}

// Removes the cached names that the read did not give and that no longer
// lead to their nodes; a name made after the read passed it stays. The
// removals can release this directory (held only by its subdirectories'
// ".." entries, say), so it holds itself meanwhile and touches nothing of
// its own once it lets go.
void Directory::_DropUnlisted(const std::unordered_set<std::string>& listed) {
  NodeManager* manager = NodeManager::GetDefault();
  Reference<Directory> self(this);
  Entry* entry = fFirstEntry;
  while (entry != nullptr) {
    Entry* next = entry->GetNext();
    if (!platform::is_dot_or_dotdot(entry->GetName()) &&
        listed.count(entry->GetName()) == 0) {
      manager->RemoveVanishedEntry(entry);
    }
    entry = next;
  }
}

void Directory::AddEntry(Entry* entry) {
  if (fLastEntry == nullptr) {
    entry->SetPrevious(nullptr);
    entry->SetNext(nullptr);
    fFirstEntry = entry;
    fLastEntry = entry;
  } else {
    entry->SetPrevious(fLastEntry);
    entry->SetNext(nullptr);
    fLastEntry->SetNext(entry);
    fLastEntry = entry;
  }
  entry->AddReference();
  // The "." entry's link on this directory must not keep it alive.
  if (is_dot(entry->GetName()))
    fReferenceBaseCount++;
  NodeManager::GetDefault()->DirectoryChanged(this, entry);
}

void Directory::RemoveEntry(Entry* entry) {
  if (entry->GetParent() != this)
    return;
  _Unlist(entry);
}

void Directory::_Unlist(Entry* entry) {
  if (is_dot(entry->GetName()))
    fReferenceBaseCount--;
  Entry* previous = entry->GetPrevious();
  Entry* next = entry->GetNext();
  if (previous != nullptr)
    previous->SetNext(next);
  else
    fFirstEntry = next;
  if (next != nullptr)
    next->SetPrevious(previous);
  else
    fLastEntry = previous;
  entry->SetPrevious(nullptr);
  entry->SetNext(nullptr);
  entry->RemoveReference();
}
