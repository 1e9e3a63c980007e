#include "cache/Node.h"

#include <cerrno>
#include <unordered_map>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/StatRecords.h"
#include "manager/NodeManager.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/monitoring/Path.h"

static_assert(sizeof(Node) <= 112, "a node takes at most 112 bytes");

namespace {

// The side table of the records the compact form cannot hold, by node.
// Rare, since no Linux file system makes such device numbers and few files
// bear such times. Never destroyed: nodes may end while the process does.
std::unordered_map<const Node*, platform::full_stat>& out_of_line_records()
    REQUIRES(NodeManager::GetDefault()) {
  static auto* sRecords =
      new std::unordered_map<const Node*, platform::full_stat>;
  return *sRecords;
}

// The refusals of a watch that leave a node cached without one: the server
// may not read the node, or it is out of watches or descriptors for now.
// Any other failure of a new node's watch fails its caching.
bool may_stay_unwatched(status_t error) {
  return error == B_PERMISSION_DENIED || error == B_NO_MORE_FDS;
}

}  // namespace

Node::Node(const platform::full_stat& st)
    : fEntry(nullptr),
      fPublishedSlot(kNoPublishedSlot) {
  _SetRecord(st);
}

Node::~Node() {
  NodeManager::GetDefault()->NodeDeleted(this);
  NodeManager::GetDefault()->StopWatching(this);
  SetEntry(nullptr);
  if (fStat.HasOwnerFlag(kStatOutOfLine))
    out_of_line_records().erase(this);
}

void Node::Unreferenced() {
  NodeManager::GetDefault()->NodeUnreferenced(this);
}

status_t Node::SetTo(Entry* entry, const found_place* found) {
  status_t error = NodeManager::GetDefault()->StartWatching(this, found);
  // A node the server's user may not read (a 0700 directory of another
  // user, a 0711 one), or one beyond the host's watches or descriptors,
  // still has a name and a record in a listing of its parent; it is cached
  // without a watch rather than failing that listing, and the kernel
  // answers for it.
  if (may_stay_unwatched(error)) {
    fStat.SetOwnerFlag(kUnwatched, true);
    _SetStatValid(false);
  } else if (error != B_OK) {
    return error;
  }
  SetEntry(entry);
  // The record the node was made with was just read; an unwatched one
  // would not stay fresh anyway.
  if (IsStatValid() || !IsWatched())
    return B_OK;
  return UpdateStat();
}

status_t Node::GetPath(std::string& path) {
  if (this == NodeManager::GetDefault()->GetRootDirectory()) {
    path.assign(1, '/');
    return B_OK;
  }
  // A directory is found where it is now, by its identity: its own move, or
  // that of a directory above it, may still be queued for the cache, and a
  // path built from the cached names would then lead elsewhere or nowhere.
  // So is one that has lost its primary entry while it stays cached (its
  // names were lost with the events that told of them): the nodes below it
  // still have a path. The cached names serve a directory the platform does
  // not know.
  if (dynamic_cast<Directory*>(this) != nullptr) {
    node_ref ref = GetNodeRef();
    entry_ref self(ref.device, ref.node, ".");
    BPath current;
    if (current.SetTo(&self) == B_OK) {
      path.assign(current.Path());
      return B_OK;
    }
  }
  if (fEntry == nullptr)
    return B_ERROR;
  return fEntry->GetPath(path);
}

platform::full_stat Node::GetStat() const {
  if (fStat.HasOwnerFlag(kStatOutOfLine))
    return out_of_line_records().find(this)->second;
  return fStat.ToFull();
}

status_t Node::GetStat(platform::full_stat* st) {
  if (IsStatValid()) {
    *st = GetStat();
    return B_OK;
  }
  platform::full_stat fresh;
  status_t error = _ReadStat(&fresh);
  if (error != B_OK)
    return error;
  // When another node stands at the path, the caller still gets the path's
  // true record; this node stays stale until the queued notifications have
  // brought the cache up to date.
  if (same_node(fresh, GetStat()))
    _TakeFresh(fresh);
  *st = fresh;
  return B_OK;
}

status_t Node::GetStat(platform::stat* st) {
  platform::full_stat full;
  status_t error = GetStat(&full);
  if (error != B_OK)
    return error;
  *st = platform::to_stat(full);
  return B_OK;
}

status_t Node::UpdateStat() {
  platform::full_stat fresh;
  status_t error = _ReadStat(&fresh);
  if (error != B_OK)
    return error;
  if (!same_node(fresh, GetStat()))
    return B_ENTRY_NOT_FOUND;
  _TakeFresh(fresh);
  return B_OK;
}

bool Node::RereadStat() {
  if (!IsStatValid() || fEntry == nullptr)
    return false;
  // Through the watched directory's descriptor: one lookup of one name,
  // not a walk of the whole path.
  platform::full_stat fresh;
  entry_ref ref = fEntry->GetEntryRef();
  bool followed = false;
  node_ref directory(ref.device, ref.directory);
  bool read =
      platform::lstat_in(directory, ref.name, &fresh, &followed) == 0;
  if (!read && !followed)
    read = _ReadStat(&fresh) == B_OK;
  if (!read)
    return false;
  platform::full_stat cached = GetStat();
  if (!same_node(fresh, cached) || same_record(fresh, cached))
    return false;
  found_place place(directory, ref.name, fresh);
  _TakeFresh(fresh, followed ? &place : nullptr);
  return true;
}

void Node::_TakeFresh(const platform::full_stat& fresh,
                      const found_place* found) {
  // A file with one link is watched through its directory's watch. A
  // second link made in a directory nobody watches is not reported there,
  // nor are changes made through it; once a reading shows the link, the
  // watch is renewed, which gives the file a watch of its own. The just
  // made lookup tells the platform where the node is: `found`, or the path
  // this thread looked up.
  bool linked = fresh.st_nlink > 1 && fStat.Links() <= 1 &&
                !S_ISDIR(fresh.st_mode);
  _SetRecord(fresh);
  _SetStatValid(true);
  NodeManager::GetDefault()->NodeChanged(this);
  if (linked) {
    // Without a watch of its own the file is unwatched: a change made
    // through its other name would reach no watch of the server's.
    RenewWatch(found);
    // The record was read before the file had a watch of its own: a change
    // made in between reached no watch. It is read again at the next
    // question, after the watch.
    MarkStatInvalid();
  }
}

status_t Node::RenewWatch(const found_place* found) {
  status_t error = NodeManager::GetDefault()->StartWatching(this, found);
  if (error != B_NO_INIT)
    _SetWatched(error == B_OK);
  return error;
}

bool Node::WatchAgain() {
  if (IsWatched() || fEntry == nullptr)
    return IsWatched();
  // Found through the watched directory's descriptor, so that the watch
  // opens the very node the name leads to now.
  entry_ref ref = fEntry->GetEntryRef();
  node_ref directory(ref.device, ref.directory);
  platform::full_stat found;
  bool followed = false;
  if (platform::lstat_in(directory, ref.name, &found, &followed) != 0 ||
      !followed || !same_node(found, GetStat())) {
    return false;
  }
  found_place place(directory, ref.name, found);
  return RenewWatch(&place) == B_OK;
}

void Node::_SetWatched(bool watched) {
  if (watched == IsWatched())
    return;
  fStat.SetOwnerFlag(kUnwatched, !watched);
  MarkStatInvalid();
}

void Node::MarkStatInvalid() {
  _SetStatValid(false);
  NodeManager::GetDefault()->NodeChanged(this);
}

void Node::MarkStatFound() {
  _SetStatValid(true);
  NodeManager::GetDefault()->NodeChanged(this);
}

void Node::SetEntry(Entry* entry) {
  if (entry == fEntry)
    return;
  // The old entry is released last: its release may end this node too.
  Entry* previous = fEntry;
  fEntry = entry;
  if (entry != nullptr)
    entry->AddReference();
  // Told before the old entry's release, which may end this node.
  NodeManager::GetDefault()->NodeChanged(this);
  if (previous != nullptr)
    previous->RemoveReference();
}

void Node::_SetRecord(const platform::full_stat& st) {
  if (fStat.SetTo(st)) {
    if (fStat.HasOwnerFlag(kStatOutOfLine)) {
      out_of_line_records().erase(this);
      fStat.SetOwnerFlag(kStatOutOfLine, false);
    }
    return;
  }
  out_of_line_records()[this] = st;
  fStat.SetOwnerFlag(kStatOutOfLine, true);
}

void Node::_SetStatValid(bool valid) {
  fStat.SetOwnerFlag(kStatValid, valid && IsWatched());
}

status_t Node::_ReadStat(platform::full_stat* st) {
  std::string path;
  status_t error = GetPath(path);
  if (error != B_OK)
    return error;
  if (platform::lstat(path.c_str(), st) < 0)
    return errno;
  return B_OK;
}
