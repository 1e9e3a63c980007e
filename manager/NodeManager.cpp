#include "manager/NodeManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/Reference.h"
#include "cache/StatRecords.h"
#include "cache/SymLink.h"
#include "manager/NodeObserver.h"
#include "manager/WatchedRoots.h"
#include "monitor/MonitoringRecord.h"
#include "monitor/NodeMonitor.h"
#include "platform/kit/Autolock.h"
#include "platform/base/FileSystem.h"
#include "platform/base/MountTable.h"
#include "platform/base/PathNames.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/monitoring/Path.h"
#include "resolver/PathResolver.h"

namespace {

const int32 kLookupAttempts = 3;

size_t node_key_hash(const node_ref& ref) {
  return platform::mix_hash(NodeRefHash()(ref));
}

size_t entry_key_hash(const node_ref& directory, const char* name) {
  return platform::mix_hash(
      (uint64(node_ref_hash(directory.device, directory.node)) << 32) |
      string_hash(name));
}

size_t hash_of_entry(Entry* entry) {
  return entry_key_hash(entry->GetParent()->GetNodeRef(), entry->GetName());
}

size_t hash_of_node(Node* node) {
  return node_key_hash(node->GetNodeRef());
}

// Runs `step`, which memory may run out in: then it ends there, and what it
// was to write keeps the value it had.
template <typename Step>
void unless_out_of_memory(Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

NodeManager NodeManager::sManager;

NodeManager::NodeManager()
    : BLocker("node manager"),
      fRootDirectory(nullptr),
      fRootEntry(nullptr),
      fNodeMonitor(nullptr),
      fNodeMonitoringProcessor(-1),
      fWatchedRoots(new WatchedRoots) {
}

NodeManager::~NodeManager() {
  // The processor may be inside an event, calling the monitor, or about to
  // ask it for the next message. The monitor therefore first stops handing
  // out messages, which ends the processor's loop; only once the processor
  // has ended is the monitor destroyed.
  if (fNodeMonitor != nullptr)
    fNodeMonitor->StopDelivering();
  if (fNodeMonitoringProcessor >= 0) {
    status_t exitValue;
    wait_for_thread(fNodeMonitoringProcessor, &exitValue);
  }
  if (fNodeMonitor != nullptr) {
    fNodeMonitor->Lock();
    fNodeMonitor->Quit();
    fNodeMonitor = nullptr;
  }
  // The cached objects are not deleted: the process is ending. The node
  // table is kept, unowned, until then, so that what it holds stays
  // reachable: a directory that lost its primary entry and is held only by
  // its subdirectories' ".." entries is in no other path from the root,
  // and a leak checker would take such a cycle for lost memory.
  sRemainingNodes = new NodeTable(std::move(fNodes));
}

NodeManager::NodeTable* NodeManager::sRemainingNodes = nullptr;

NodeManager* NodeManager::GetDefault() {
  return &sManager;
}

status_t NodeManager::Init() {
  if (const char* value = getenv(kRereadIntervalVariable)) {
    long long interval = atoll(value);
    if (interval > 0)
      fRereadInterval = interval;
  }

  // Without the host's list of mounts no kind is forgotten, as if the
  // mounts never changed; the server still serves. The list is read after
  // the watch is opened, so that no change after the reading goes untold.
  fMountWatch.Init();
  std::vector<platform::mount_point> mounts;
  if (platform::read_mount_points(&mounts) == B_OK)
    fMountPoints.Reset(mounts);

  fNodeMonitor = new NodeMonitor;
  status_t error = fNodeMonitor->Init();
  if (error != B_OK)
    return error;
  fNodeMonitor->Run();

  fNodeMonitoringProcessor = spawn_thread(_NodeMonitoringProcessorEntry,
      "node monitoring processor", B_NORMAL_PRIORITY, this);
  if (fNodeMonitoringProcessor < 0)
    return fNodeMonitoringProcessor;
  resume_thread(fNodeMonitoringProcessor);

  platform::full_stat st;
  if (platform::lstat("/", &st) < 0)
    return errno;

  // The processor already runs and may take an event for the root as soon
  // as it is watched; the lock keeps it out until the root is set up
  // (registered, linked and watched; it is read whole at its first listing).
  BAutolock locker(GetDefault());

  fRootDirectory = new Directory(st);
  _RegisterNode(fRootDirectory);

  Entry* entry = new Entry;
  error = entry->SetTo(fRootDirectory, ".");
  if (error != B_OK) {
    delete entry;
    return error;
  }
  fRootEntry = entry;
  entry->SetNode(fRootDirectory);
  _RegisterEntry(entry);

  return fRootDirectory->SetTo(entry);
}

void NodeManager::NodeChanged(Node* node) {
  if (fNodeObserver != nullptr)
    fNodeObserver->NodeChanged(node);
}

void NodeManager::DirectoryChanged(Directory* directory, Entry* joined) {
  if (fNodeObserver != nullptr)
    fNodeObserver->DirectoryChanged(directory, joined);
}

void NodeManager::NodeDeleted(Node* node) {
  if (fNodeObserver != nullptr)
    fNodeObserver->NodeDeleted(node);
}

Node* NodeManager::GetNode(const node_ref& ref) {
  return fNodes.Find(node_key_hash(ref), [&](Node* node) {
    return node->GetNodeRef() == ref;
  });
}

Entry* NodeManager::GetEntry(const entry_ref& ref) {
  if (ref.name == nullptr)
    return nullptr;
  return _FindEntry(node_ref(ref.device, ref.directory), ref.name);
}

Entry* NodeManager::_FindEntry(const node_ref& directory, const char* name) {
  return fEntries.Find(entry_key_hash(directory, name), [&](Entry* entry) {
    return entry->GetParent()->GetNodeRef() == directory &&
           strcmp(entry->GetName(), name) == 0;
  });
}

void NodeManager::_RegisterEntry(Entry* entry) {
  if (Entry* registered =
          _FindEntry(entry->GetParent()->GetNodeRef(), entry->GetName()))
    fEntries.Erase(registered, hash_of_entry);
  fEntries.Insert(entry, hash_of_entry);
}

void NodeManager::_RegisterNode(Node* node) {
  if (Node* registered = GetNode(node->GetNodeRef()))
    fNodes.Erase(registered, hash_of_node);
  fNodes.Insert(node, hash_of_node);
}

bool NodeManager::_UnregisterEntry(Entry* entry) {
  return fEntries.Erase(entry, hash_of_entry);
}

bool NodeManager::_UnregisterNode(Node* node) {
  return fNodes.Erase(node, hash_of_node);
}

status_t NodeManager::CreateEntry(const entry_ref& ref,
                                  const node_ref* expectedNode,
                                  Entry** _entry) {
  // An empty name would make the entry's path that of its directory.
  if (ref.name == nullptr || ref.name[0] == '\0')
    return B_BAD_VALUE;

  Entry* entry = GetEntry(ref);
  if (entry != nullptr && expectedNode != nullptr && entry->GetNode() != nullptr &&
      entry->GetNode()->GetNodeRef() != *expectedNode) {
    RemoveEntry(entry);
    entry = nullptr;
  }

  if (entry == nullptr) {
    Directory* directory;
    status_t error = CreateDirectory(node_ref(ref.device, ref.directory),
                                     &directory);
    if (error != B_OK)
      return error;
    // The node's lookup below, and the removal of a former name of the node
    // it finds, may release objects; the directory is used after them.
    Reference<Directory> holdDirectory(directory);

    entry = GetEntry(ref);
    if (entry == nullptr) {
      entry = new Entry;
      error = entry->SetTo(directory, ref.name);
      if (error != B_OK) {
        delete entry;
        return error;
      }

      Node* node;
      error = platform::is_dot_or_dotdot(ref.name) ? _FindDotNode(entry, &node)
                                         : _CreateNode(entry, &node);
      if (error != B_OK) {
        delete entry;
        return error;
      }
      _LinkEntry(entry, node, directory, ref);
    }
  }

  *_entry = entry;
  return B_OK;
}

status_t NodeManager::CreateEntryFound(const entry_ref& ref,
                                       const platform::full_stat& st,
                                       Entry** _entry) {
  if (ref.name == nullptr || ref.name[0] == '\0' ||
      platform::is_dot_or_dotdot(ref.name)) {
    return B_BAD_VALUE;
  }
  node_ref nodeRef(platform::device_of(st), st.st_ino);
  Entry* entry = GetEntry(ref);
  if (entry != nullptr) {
    Node* node = entry->GetNode();
    if (node != nullptr && node->GetNodeRef() == nodeRef &&
        same_file_type(node->GetStat(), st)) {
      *_entry = entry;
      return B_OK;
    }
    RemoveEntry(entry);
  }
  Directory* directory = dynamic_cast<Directory*>(
      GetNode(node_ref(ref.device, ref.directory)));
  if (directory == nullptr)
    return B_ENTRY_NOT_FOUND;
  // The node's making and the removal of a former name of it may release
  // objects; the directory is used after them.
  Reference<Directory> holdDirectory(directory);
  entry = new Entry;
  status_t error = entry->SetTo(directory, ref.name);
  Node* node = nullptr;
  found_place place(node_ref(ref.device, ref.directory), ref.name, st);
  if (error == B_OK)
    error = _NodeFor(entry, st, true, &place, &node);
  if (error != B_OK) {
    delete entry;
    return error;
  }
  _LinkEntry(entry, node, directory, ref);
  *_entry = entry;
  return B_OK;
}

void NodeManager::_LinkEntry(Entry* entry, Node* node, Directory* directory,
                             const entry_ref& ref) {
  // A second name of a known node. When the former primary entry's path
  // still leads to the node, both are real names (hard links) and both
  // stay; otherwise the node was moved and is seen here under its new
  // name before the move's notification has been applied. The node's
  // subscription is not ended and made again, which would lose the
  // changes made between (_CreateNode renews a file's in place).
  Entry* former = node->GetEntry();
  if (former != nullptr && former != entry &&
      !platform::is_dot_or_dotdot(ref.name) && !_IsNameOf(former, node)) {
    RemoveEntry(former);
  }

  // Registered first: the registry's growth is what may run out of memory,
  // and an entry listed but not registered would be listed again by the
  // next read of the directory.
  _RegisterEntry(entry);
  entry->SetNode(node);
  node->RemoveReference();
  directory->AddEntry(entry);
  entry->RemoveReference();

  // A directory linked again under another path (moved, or found again
  // after it lost its entry) keeps its list, whose ".." names the
  // directory it was in before.
  Directory* linked = dynamic_cast<Directory*>(entry->GetNode());
  if (linked != nullptr && linked->GetEntry() == entry)
    _LinkParentEntry(linked);
}

status_t NodeManager::CreateDirectory(const node_ref& ref,
                                      Directory** _directory) {
  Node* node = GetNode(ref);
  if (node == nullptr) {
    entry_ref dot(ref.device, ref.node, ".");
    BPath path;
    status_t error = path.SetTo(&dot);
    if (error != B_OK)
      return error;

    PathResolver resolver;
    error = resolver.FindNode(path.Path(), false, &node);
    if (error != B_OK)
      return error;
  }

  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr)
    return B_NOT_A_DIRECTORY;
  *_directory = directory;
  return B_OK;
}

status_t NodeManager::_CreateNode(Entry* entry, Node** _node) {
  // A directory above the entry may move while the entry is looked up. Its
  // path, found by its identity, is then taken again and the lookup made
  // once more, a few times at most.
  for (int32 attempt = 1;; attempt++) {
    std::string path;
    status_t error = entry->GetPath(path);
    if (error != B_OK)
      return error;

    // The name is looked up in the directory itself, found by its
    // identity: the path just built may lead to another directory by the
    // time it is used, when a directory above is renamed in between. Only
    // a directory the platform does not follow is reached by the path.
    platform::full_stat st;
    node_ref parent = entry->GetParent()->GetNodeRef();
    bool followed;
    if (platform::lstat_in(parent, entry->GetName(), &st, &followed) < 0) {
      error = errno;
      if (error != B_ENTRY_NOT_FOUND || followed)
        return error;
      if (platform::lstat(path.c_str(), &st) < 0) {
        error = errno;
        if (error != B_ENTRY_NOT_FOUND || attempt == kLookupAttempts ||
            !_PathChanged(entry, path)) {
          return error;
        }
        continue;
      }
    }

    Node* node;
    found_place place(parent, entry->GetName(), st);
    error = _NodeFor(entry, st, false, followed ? &place : nullptr, &node);
    if (error == B_OK) {
      *_node = node;
      return B_OK;
    }
    // The watch opens the looked-up path again, and fails so when a
    // directory above has moved in between.
    if (error != B_ENTRY_NOT_FOUND || attempt == kLookupAttempts)
      return error;
  }
}

status_t NodeManager::_NodeFor(Entry* entry, const platform::full_stat& st,
                               bool found, const found_place* place,
                               Node** _node) {
  node_ref ref(platform::device_of(st), st.st_ino);
  Node* node = GetNode(ref);
  if (node != nullptr && !same_file_type(node->GetStat(), st)) {
    // An inode number seen again with another file type: the registered
    // node is gone, its last name's removal still queued, and the number
    // was given to a new node. A directory is not given up here: its
    // inode number stays its own while it is watched.
    if (dynamic_cast<Directory*>(node) != nullptr)
      return B_ENTRY_NOT_FOUND;
    _Supersede(node);
    node = nullptr;
  }
  if (node != nullptr) {
    _Revalidate(node, st, entry, place);
    node->AddReference();
    *_node = node;
    return B_OK;
  }

  switch (st.st_mode & S_IFMT) {
    case S_IFLNK:
      node = new SymLink(st);
      break;
    case S_IFDIR:
      node = new Directory(st);
      break;
    default:
      node = new Node(st);
      break;
  }
  // A record read from the directory after the directory's watch was made
  // is current for a file that this watch serves (one link), but for a
  // change the watch reported before the file had a record, which the
  // listing looks out for (Directory::_ReadAgainIfMissed); any other node
  // gets its own watch only now, and is read again after it.
  if (found && !S_ISDIR(st.st_mode) && st.st_nlink == 1)
    node->MarkStatFound();

  status_t error = node->SetTo(entry, place);
  if (error == B_OK) {
    _RegisterNode(node);
    *_node = node;
    return B_OK;
  }
  delete node;
  return error;
}

void NodeManager::_Supersede(Node* node) {
  Reference<Node> hold(node);
  RemoveEntry(node->GetEntry());
  if (_UnregisterNode(node))
    fSupersededNodes.insert(node);
}

void NodeManager::_Revalidate(Node* node, const platform::full_stat& st,
                              Entry* entry, const found_place* place) {
  // Only a directory keeps its inode number while it is watched; any other
  // node found by a lookup, which may see a later state of the file system
  // than the cache, may be a new node under the number of one whose last
  // name's removal is still queued. The watch is renewed, which gives a new node
  // its own watch and keeps the one of the same node as it is; a record
  // that differs from the lookup's is read again; a link's target is read
  // again.
  if (dynamic_cast<Directory*>(node) != nullptr)
    return;
  node->RenewWatch(place);
  if (!same_record(node->GetStat(), st))
    node->MarkStatInvalid();
  if (SymLink* link = dynamic_cast<SymLink*>(node))
    link->ReadTarget(entry);
}

bool NodeManager::_PathChanged(Entry* entry, const std::string& path) {
  std::string now;
  return entry->GetPath(now) == B_OK && now != path;
}

status_t NodeManager::_FindDotNode(Entry* entry, Node** _node) {
  Directory* directory = entry->GetParent();
  Node* node = directory;
  if (strcmp(entry->GetName(), "..") == 0) {
    Entry* primary = directory->GetEntry();
    if (primary == nullptr)
      return B_ERROR;
    node = primary->GetParent();
  }
  node->AddReference();
  *_node = node;
  return B_OK;
}

void NodeManager::_LinkParentEntry(Directory* directory) {
  node_ref ref = directory->GetNodeRef();
  entry_ref dotDotRef(ref.device, ref.node, "..");
  Entry* dotDot = GetEntry(dotDotRef);
  Directory* parent = directory->GetEntry()->GetParent();
  if (dotDot == nullptr || dotDot->GetNode() == parent)
    return;
  RemoveEntry(dotDot);
  Entry* entry;
  CreateEntry(dotDotRef, nullptr, &entry);
}

void NodeManager::RemoveEntry(Entry* entry) {
  if (entry == nullptr)
    return;

  // The entry's own release computes its key through its parent, so the
  // parent must outlive it: dropping the entry's node link can release a
  // directory whose ".." entry was the parent's last holder. The parent's
  // holder is made first, so that it is released last.
  Directory* parent = entry->GetParent();
  Reference<Directory> holdParent(parent);
  Reference<Entry> holdEntry(entry);
  if (parent != nullptr)
    parent->RemoveEntry(entry);

  if (Node* node = entry->GetNode()) {
    // Cleared first, so that a node released by the next step no longer
    // points at the entry.
    if (node->GetEntry() == entry)
      node->SetEntry(nullptr);
    entry->SetNode(nullptr);
  }
}

void NodeManager::RemoveVanishedEntry(Entry* entry) {
  Node* node = entry->GetNode();
  if (node == nullptr || !_IsNameOf(entry, node))
    RemoveEntry(entry);
}

void NodeManager::MoveEntry(Entry* entry, const entry_ref& newRef,
                            const node_ref& nodeRef) {
  Directory* target = dynamic_cast<Directory*>(
      GetNode(node_ref(newRef.device, newRef.directory)));
  if (target == nullptr) {
    RemoveEntry(entry);
    return;
  }

  // Without an entry (a node that lost its primary entry but stays cached
  // through other references), the node is linked to a new entry at its new
  // place.
  Node* node = entry != nullptr ? entry->GetNode() : nullptr;
  if (entry != nullptr && entry->GetParent() == target &&
      strcmp(entry->GetName(), newRef.name) == 0) {
    if (node == nullptr || node->GetNodeRef() == nodeRef)
      return;
  }

  // Keeps the node alive between the removal and the creation, so that the
  // new entry links to this same node: a moved directory keeps its entries,
  // its completeness and its subscription.
  Reference<Node> hold(node);
  RemoveEntry(entry);
  Entry* newEntry;
  CreateEntry(newRef, &nodeRef, &newEntry);
  // A directory that has moved on already is linked where it is now, when
  // that is in a cached directory: left without entry, it would stay cached
  // apart from the tree, held only by its subdirectories' "..", until a
  // later move or lookup finds it.
  Directory* moved = dynamic_cast<Directory*>(GetNode(nodeRef));
  if (moved != nullptr && moved->GetEntry() == nullptr)
    _LinkWhereItIs(moved);
}

void NodeManager::_LinkWhereItIs(Directory* directory) {
  node_ref ref = directory->GetNodeRef();
  entry_ref self(ref.device, ref.node, ".");
  BPath current;
  if (current.SetTo(&self) != B_OK)
    return;
  std::string parentPath;
  std::string name;
  if (!platform::split_path(current.Path(), &parentPath, &name) ||
      name.empty()) {
    return;
  }
  platform::full_stat st;
  if (platform::lstat(parentPath.c_str(), &st) < 0)
    return;
  node_ref parentRef(platform::device_of(st), st.st_ino);
  if (dynamic_cast<Directory*>(GetNode(parentRef)) == nullptr)
    return;
  Entry* entry;
  CreateEntry(entry_ref(parentRef.device, parentRef.node, name.c_str()), &ref,
              &entry);
}

void NodeManager::EntryUnreferenced(Entry* entry) {
  // Only the registered object is deleted: a repeated notification, or one
  // for an object never registered, leaves everything as it is.
  if (!_UnregisterEntry(entry))
    return;
  delete entry;
}

void NodeManager::NodeUnreferenced(Node* node) {
  if (_UnregisterNode(node)) {
    delete node;
  } else if (fSupersededNodes.erase(node) != 0) {
    delete node;
  }
}

bool NodeManager::WaitForReportedChanges() {
  return fNodeMonitor == nullptr || fNodeMonitor->WaitForReportedChanges();
}

bool NodeManager::CatchUpOrGiveWay() {
  if (fNodeMonitor == nullptr)
    return true;
  if (fNodeMonitor->IsBehind())
    return false;
  return fNodeMonitor->WaitForReportedChanges(NodeMonitor::kCatchUpTimeout,
                                              kGiveWayAfter);
}

status_t NodeManager::StartWatching(Node* node, const found_place* found) {
  if (fNodeMonitor == nullptr)
    return B_NO_INIT;
  return fNodeMonitor->StartWatching(node, found);
}

status_t NodeManager::StopWatching(Node* node) {
  if (fNodeMonitor == nullptr)
    return B_NO_INIT;
  // The watch of an inode number belongs to the node registered under it; a
  // superseded node with the same number has none left.
  Node* registered = GetNode(node->GetNodeRef());
  if (registered != nullptr && registered != node)
    return B_OK;
  return fNodeMonitor->StopWatching(node);
}

NodeManager::Counts NodeManager::GetCounts() const {
  Counts counts = {};
  counts.nodes = static_cast<int64>(fNodes.Count());
  counts.entries = static_cast<int64>(fEntries.Count());
  fNodes.ForEach([&](Node* node) {
    const Directory* directory = dynamic_cast<const Directory*>(node);
    if (directory != nullptr && directory->IsComplete())
      counts.completeDirectories++;
  });
  counts.notificationsApplied = fNotificationsApplied;
  return counts;
}

int32 NodeManager::_NodeMonitoringProcessorEntry(void* data) {
  return static_cast<NodeManager*>(data)->_NodeMonitoringProcessor();
}

int32 NodeManager::_NodeMonitoringProcessor() {
  RereadSchedule schedule(fRereadInterval, system_time());
  while (true) {
    MonitoringRecord record;
    bigtime_t wait = schedule.TimeUntilBatch(system_time());
    status_t error = B_TIMED_OUT;
    if (wait > 0)
      error = fNodeMonitor->GetNextMonitoringRecord(&record, wait);
    if (error == B_TIMED_OUT) {
      _TakeMountChanges();
      _RereadBatch(&schedule);
      continue;
    }
    if (error != B_OK)
      return error;

    BAutolock locker(GetDefault());
    fWatchedRoots->BeforeChange(record);
    try {
      switch (record.opcode) {
        case B_ENTRY_CREATED:
          _EntryCreated(record);
          break;
        case B_ENTRY_REMOVED:
          _EntryRemoved(record);
          break;
        case B_ENTRY_MOVED:
          _EntryMoved(record);
          break;
        case B_STAT_CHANGED:
          _StatChanged(record);
          break;
        default:
          continue;
      }
    } catch (const std::bad_alloc&) {
      _ForgetTouched(record);
    }
    fWatchedRoots->AfterChange(record);
    fNotificationsApplied++;
  }
}

void NodeManager::_TakeMountChanges() {
  bool mountsChanged = true;
  // A change that could not be read for want of memory may have been one.
  unless_out_of_memory([&] { mountsChanged = fMountWatch.Changed(); });
  if (!mountsChanged)
    return;
  // Read with no lock held. A list that cannot be read, also for want of
  // memory, names no path; the kinds are forgotten all the same.
  std::vector<std::string> changed;
  unless_out_of_memory([&] {
    std::vector<platform::mount_point> mounts;
    if (platform::read_mount_points(&mounts) == B_OK)
      changed = fMountPoints.Update(mounts);
  });
  BAutolock locker(GetDefault());
  fFileSystemKinds.Clear();
  for (const std::string& path : changed)
    _RenewMountPoint(path);
}

void NodeManager::_RenewMountPoint(const std::string& path) {
  // No watch reports a mount: the directory covered (or uncovered) is
  // still watched and cached, and its name would go on leading to it.
  Entry* entry = fRootEntry;
  std::string name;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start) {
      name.assign(path, start, end - start);
      Directory* directory = dynamic_cast<Directory*>(entry->GetNode());
      if (directory == nullptr)
        return;
      node_ref ref = directory->GetNodeRef();
      entry = GetEntry(entry_ref(ref.device, ref.node, name.c_str()));
      if (entry == nullptr)
        return;
    }
    start = end + 1;
  }
  Node* node = entry->GetNode();
  if (entry == fRootEntry || node == nullptr)
    return;
  platform::full_stat st;
  if (platform::lstat(path.c_str(), &st) == 0 &&
      node_ref(platform::device_of(st), st.st_ino) == node->GetNodeRef()) {
    return;
  }
  const entry_ref ref = entry->GetEntryRef();
  const node_ref directory(ref.device, ref.directory);
  RemoveEntry(entry);
  entry_ref again(directory.device, directory.node, name.c_str());
  Entry* found;
  CreateEntry(again, nullptr, &found);
  // A complete directory whose name could not be looked up again reads
  // itself again at its next listing.
  _MarkIncompleteUnlessCached(again);
}

void NodeManager::_RereadBatch(RereadSchedule* schedule) {
  bool another = true;
  while (another) {
    // Reading again is a safeguard that can wait: short of memory, the
    // batch ends as if both sources had, and the records stay as they were.
    RereadSchedule::Slice read;
    try {
      read = _RereadSlice(*schedule);
    } catch (const std::bad_alloc&) {
      read.recentPassed = true;
      read.walkEnded = true;
    }
    another = schedule->SliceRead(
        read, fServing.load(std::memory_order_relaxed), system_time());
  }
}

RereadSchedule::Slice NodeManager::_RereadSlice(
    const RereadSchedule& schedule) {
  // The records are gathered under the lock and read without it: a request
  // never waits for a file system call of this slice.
  std::vector<RereadRecord> pending;
  pending.reserve(RereadSchedule::kRereadSlice);
  RereadSchedule::Slice slice;
  {
    BAutolock locker(GetDefault());
    slice.recent = _TakeRecent(
        std::min(schedule.RecentRoom(), RereadSchedule::kRereadSlice),
        &slice.recentPassed, &pending);
    int32 room = std::min(schedule.WalkRoom(),
                          RereadSchedule::kRereadSlice - slice.recent);
    if (room > 0) {
      // The table's walk calls the function inside this hold of the lock,
      // where the analysis cannot follow it. Gathered first: watching a
      // node must not happen while the table is walked.
      std::vector<Node*> walked;
      walked.reserve(room);
      fRereadCursor = fNodes.ForEachFrom(fRereadCursor, [&](Node* node)
                                             NO_THREAD_SAFETY_ANALYSIS {
        const platform::full_stat& st = node->GetStat();
        if ((node->IsStatValid() && !S_ISDIR(st.st_mode) &&
             st.st_nlink <= 1) ||
            !node->IsWatched()) {
          walked.push_back(node);
        }
        return static_cast<int32>(walked.size()) < room;
      });
      for (Node* node : walked)
        _GatherReread(node, &pending);
      slice.walked = static_cast<int32>(walked.size());
      slice.walkEnded = fRereadCursor == 0;
    }
  }

  // Through the watched directory's descriptor: one lookup of one name,
  // not a walk of the whole path. A record that differs, or that could not
  // be read so, is read again under the lock, which takes it.
  std::vector<node_ref> changed;
  for (const RereadRecord& record : pending) {
    platform::full_stat fresh;
    bool followed = false;
    if (platform::lstat_in(record.directory, record.name.c_str(), &fresh,
                           &followed) != 0 ||
        (same_node(fresh, record.cached) &&
         !same_record(fresh, record.cached))) {
      changed.push_back(record.node);
    }
  }
  if (!changed.empty()) {
    BAutolock locker(GetDefault());
    for (const node_ref& ref : changed) {
      // A record found changed was changed without a notification (or its
      // notification was lost): the journal must hear of it.
      Node* node = GetNode(ref);
      if (node != nullptr && node->IsWatched() && node->RereadStat())
        fWatchedRoots->RecordChanged(node);
    }
  }
  return slice;
}

void NodeManager::_NoteRecent(const node_ref& ref) {
  const bigtime_t now = system_time();
  auto [found, added] = fRecentSince.try_emplace(ref, now);
  if (!added) {
    found->second = now;
    return;
  }
  if (fRecent.size() >= static_cast<size_t>(RereadSchedule::kRecentCapacity)) {
    // Full: the node waits for the walk, like any other.
    fRecentSince.erase(found);
    return;
  }
  fRecent.push_back(ref);
}

void NodeManager::_GatherReread(Node* node,
                                std::vector<RereadRecord>* pending) {
  // Watching a node again frees nothing, so every pointer gathered stays
  // valid while the lock is held. A node watched again may have changed
  // while no watch saw it, and the journal must hear of it.
  if (!node->IsWatched()) {
    if (node->WatchAgain())
      fWatchedRoots->RecordChanged(node);
    return;
  }
  const platform::full_stat st = node->GetStat();
  Entry* entry = node->GetEntry();
  if (!node->IsStatValid() || S_ISDIR(st.st_mode) || st.st_nlink > 1 ||
      entry == nullptr) {
    return;
  }
  const entry_ref ref = entry->GetEntryRef();
  pending->push_back({node->GetNodeRef(),
                      node_ref(ref.device, ref.directory), ref.name, st});
}

int32 NodeManager::_TakeRecent(int32 room, bool* passed,
                               std::vector<RereadRecord>* pending) {
  // The pass under way: the nodes in the queue when it began. A node read
  // goes to the back for the next pass, until it is no longer recent.
  if (fRecentLeftInPass == 0)
    fRecentLeftInPass = fRecent.size();
  const bigtime_t oldest = system_time() - RereadSchedule::kRecentAge;
  int32 taken = 0;
  while (taken < room && fRecentLeftInPass > 0) {
    node_ref ref = fRecent.front();
    fRecent.pop_front();
    fRecentLeftInPass--;
    auto found = fRecentSince.find(ref);
    Node* node = GetNode(ref);
    if (found == fRecentSince.end() || found->second < oldest ||
        node == nullptr) {
      if (found != fRecentSince.end())
        fRecentSince.erase(found);
      continue;
    }
    fRecent.push_back(ref);
    _GatherReread(node, pending);
    taken++;
  }
  *passed = fRecentLeftInPass == 0;
  return taken;
}

void NodeManager::_ForgetTouched(const MonitoringRecord& record) {
  const platform::dev_t device = record.device;
  for (platform::ino_t directory : {record.directory, record.toDirectory}) {
    Directory* cached =
        dynamic_cast<Directory*>(GetNode(node_ref(device, directory)));
    if (cached != nullptr) {
      cached->MarkIncomplete();
      cached->MarkStatInvalid();
    }
  }
  Node* node = GetNode(node_ref(device, record.node));
  if (node != nullptr) {
    node->MarkStatInvalid();
    Entry* primary = node->GetEntry();
    if (record.opcode != B_STAT_CHANGED && primary != nullptr &&
        node != GetRootDirectory()) {
      RemoveEntry(primary);
    }
  }
  if (record.opcode != B_ENTRY_REMOVED || record.directory < 0 ||
      record.name.IsEmpty()) {
    return;
  }
  // The name's lookup needs a copy of it, which may not be had either.
  try {
    Entry* named = GetEntry(
        entry_ref(device, record.directory, record.name.CString()));
    if (named != nullptr)
      RemoveEntry(named);
  } catch (const std::bad_alloc&) {
  }
}

void NodeManager::_EntryCreated(const MonitoringRecord& record) {
  platform::dev_t device = record.device;
  platform::ino_t directory = record.directory;
  platform::ino_t node = record.node;
  const char* name = record.name.CString();

  Directory* parent =
      dynamic_cast<Directory*>(GetNode(node_ref(device, directory)));
  if (parent == nullptr)
    return;

  // The platform reads a created name's node when it reports the name, so
  // the node may be a later one than the entry cached for the name by a
  // lookup in between: such an entry is replaced, in any directory, since
  // an incomplete one holds its looked-up names too (after lost
  // notifications, the platform's rescan tells a replaced name this way).
  // With no node (the name was gone by then), the removal that follows
  // settles the name. Other names join complete directories only.
  entry_ref ref(device, directory, name);
  node_ref nodeRef(device, node);
  Entry* entry = GetEntry(ref);
  if (entry != nullptr && (node < 0 || entry->GetNode() == nullptr ||
                        entry->GetNode()->GetNodeRef() == nodeRef)) {
    return;
  }
  if (entry == nullptr && !parent->IsComplete())
    return;

  if (CreateEntry(ref, &nodeRef, &entry) == B_OK)
    _NoteRecent(nodeRef);
  _MarkIncompleteUnlessCached(ref);
}

void NodeManager::_EntryRemoved(const MonitoringRecord& record) {
  platform::dev_t device = record.device;
  node_ref nodeRef(device, record.node);

  // A node may have several names (hard links); the removed one is the one
  // the notification names, when it is cached. The platform may not know
  // which node a name stood for, so an entry of that name whose path no
  // longer leads to its node goes as well.
  if (record.directory >= 0 && !record.name.IsEmpty()) {
    Entry* entry = GetEntry(
        entry_ref(device, record.directory, record.name.CString()));
    Node* named = entry != nullptr ? entry->GetNode() : nullptr;
    if (named != nullptr && (named->GetNodeRef() == nodeRef ||
                          !_IsNameOf(entry, named))) {
      RemoveEntry(entry);
      return;
    }
  }

  Node* cached = GetNode(nodeRef);
  if (cached == nullptr)
    return;
  Entry* primary = cached->GetEntry();
  if (primary != nullptr && !_IsNameOf(primary, cached))
    RemoveEntry(primary);
}

void NodeManager::_EntryMoved(const MonitoringRecord& record) {
  platform::dev_t device = record.device;
  entry_ref newRef(device, record.toDirectory, record.name.CString());
  node_ref nodeRef(device, record.node);

  Directory* from = dynamic_cast<Directory*>(
      GetNode(node_ref(device, record.directory)));
  Reference<Directory> holdFrom(from);
  // The name that left, when the platform tells it, is the one name of the
  // source directory that the move can have made stale, whichever node the
  // cache holds under it: it alone is looked at, at a cost that does not
  // grow with the directory. Without it, the source directory is searched
  // for the names of the nodes concerned.
  const bool nameKnown = from != nullptr && !record.fromName.IsEmpty();
  Directory* searched = nameKnown ? nullptr : from;

  Node* cached = GetNode(nodeRef);
  if (cached == nullptr) {
    Entry* entry;
    if (CreateEntry(newRef, &nodeRef, &entry) == B_OK)
      _RemoveNamesOfArrival(searched, entry, nodeRef);
  } else {
    _MoveCachedNode(cached, searched, newRef);
  }
  if (nameKnown)
    _RemoveVanishedName(from, record.fromName.CString());
  _NoteRecent(nodeRef);
  _MarkIncompleteUnlessCached(newRef);
}

void NodeManager::_MoveCachedNode(Node* cached, Directory* from,
                                  const entry_ref& newRef) {
  // The message names the new place only. The name that left is the primary
  // entry unless the node has several names (hard links), lost its primary
  // entry to a removal or a replacement, or was already found at its new
  // place by a lookup that saw a later state of the file system. So after
  // the move is applied, the node's names in the source directory that no
  // longer lead to it go as well. The node is kept alive meanwhile: removing
  // the old names can release it.
  node_ref nodeRef = cached->GetNodeRef();
  Reference<Node> hold(cached);

  // When the primary entry still leads to the node, another of its names
  // was moved: the primary entry stays, and the new name is added where it
  // is cached.
  Entry* primary = cached->GetEntry();
  if (primary != nullptr && primary->GetEntryRef() != newRef &&
      _IsNameOf(primary, cached)) {
    if (dynamic_cast<Directory*>(
            GetNode(node_ref(newRef.device, newRef.directory))) != nullptr) {
      Entry* entry;
      CreateEntry(newRef, &nodeRef, &entry);
    }
  } else {
    MoveEntry(primary, newRef, nodeRef);
  }
  // Every cached name holds a reference on its node, so a plain node held
  // only here and by its primary entry has no other name to look for,
  // unless a superseded node under the same number still has names.
  int32 names = cached->CountReferences() - 1;
  if (dynamic_cast<Directory*>(cached) != nullptr || !fSupersededNodes.empty() ||
      names > (cached->GetEntry() != nullptr ? 1 : 0)) {
    _RemoveVanishedNames(from, cached);
  }
  if (Entry* arrived = GetEntry(newRef))
    _RemoveNamesOfArrival(from, arrived, nodeRef);
}

void NodeManager::_RemoveNamesOfArrival(Directory* from, Entry* arrived,
                                        const node_ref& reported) {
  // The platform reads the inode number of a moved node when it reports the move,
  // from the names it knows then; when renames follow one another quickly it
  // can tell another node than the one that moved. The lookup at the new
  // place then found the node that really arrived, whose name in the source
  // directory would otherwise stay.
  Node* node = arrived->GetNode();
  if (node == nullptr || node->GetNodeRef() == reported)
    return;
  Reference<Node> hold(node);
  _RemoveVanishedNames(from, node);
}

void NodeManager::_StatChanged(const MonitoringRecord& record) {
  Node* cached = GetNode(node_ref(record.device, record.node));
  if (cached == nullptr)
    return;
  // A rescan after lost notifications reports every watched node. One
  // whose record reads as cached (to the nanosecond of its ctime, which
  // every change moves) stays fresh, and so in the shared table.
  if (record.rescanned && _ReadsAsCached(cached))
    return;
  cached->MarkStatInvalid();
  _NoteRecent(cached->GetNodeRef());
}

bool NodeManager::_ReadsAsCached(Node* node) {
  Entry* entry = node->GetEntry();
  if (entry == nullptr || !node->IsStatValid() || !node->IsWatched())
    return false;
  const entry_ref ref = entry->GetEntryRef();
  platform::full_stat fresh;
  bool followed = false;
  if (platform::lstat_in(node_ref(ref.device, ref.directory), ref.name,
                         &fresh, &followed) != 0) {
    return false;
  }
  const platform::full_stat& cached = node->GetStat();
  return same_node(fresh, cached) && same_record(fresh, cached);
}

void NodeManager::_MarkIncompleteUnlessCached(const entry_ref& ref) {
  // A lookup can fail although the name is there, when a directory above
  // moves at that moment. A name that really left again costs one more
  // reading of the directory.
  Directory* directory = dynamic_cast<Directory*>(
      GetNode(node_ref(ref.device, ref.directory)));
  if (directory != nullptr && directory->IsComplete() && GetEntry(ref) == nullptr)
    directory->MarkIncomplete();
}

bool NodeManager::_IsNameOf(Entry* entry, Node* node) {
  return platform::name_leads_to(entry->GetEntryRef(), node->GetNodeRef(),
                                 node->GetStat().st_mode);
}

void NodeManager::_RemoveVanishedName(Directory* directory, const char* name) {
  const node_ref ref = directory->GetNodeRef();
  Entry* entry = GetEntry(entry_ref(ref.device, ref.node, name));
  if (entry != nullptr && entry->GetNode() != nullptr &&
      !platform::is_dot_or_dotdot(name) &&
      !_IsNameOf(entry, entry->GetNode())) {
    RemoveEntry(entry);
  }
}

void NodeManager::_RemoveVanishedNames(Directory* directory, Node* node) {
  if (directory == nullptr)
    return;
  // By inode number, so that the names of a superseded node under it go
  // too.
  node_ref ref = node->GetNodeRef();
  Entry* entry = directory->GetFirstEntry();
  while (entry != nullptr) {
    Entry* next = directory->GetNextEntry(entry);
    if (entry->GetNode() != nullptr && entry->GetNode()->GetNodeRef() == ref &&
        entry != node->GetEntry() && !platform::is_dot_or_dotdot(entry->GetName()) &&
        !_IsNameOf(entry, entry->GetNode())) {
      RemoveEntry(entry);
    }
    entry = next;
  }
}
