#ifndef MANAGER_NODE_MANAGER_H
#define MANAGER_NODE_MANAGER_H

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/Hashes.h"
#include "manager/FileSystemKinds.h"
#include "manager/MountPoints.h"
#include "manager/RereadSchedule.h"
#include "platform/base/MountWatch.h"
#include "platform/base/OpenTable.h"
#include "platform/base/EntryRef.h"
#include "platform/kit/Locker.h"
#include "platform/kit/Message.h"
#include "platform/base/NodeRef.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/kernel/OS.h"

class Directory;
class Entry;
class Node;
class NodeMonitor;
class NodeObserver;
class WatchedRoots;
struct MonitoringRecord;
struct found_place;

// The one registry and owner of the cache, and its one lock. Every cache
// object, reference count and table is touched only while this lock is
// held. There is one manager, GetDefault(), and the checked lock rules name
// its lock that way: REQUIRES(NodeManager::GetDefault()), which a thread
// meets by taking BAutolock on NodeManager::GetDefault().
//
// Lifetime. The lock keeps the other threads out; it does not keep objects
// alive. An entry or node is deleted when a release brings its count down
// to its base count, if it is registered (or a superseded node), and the
// deletion releases what it held in turn: a node its primary entry, an
// entry its node, a directory its whole list. Pointers handed out are
// borrowed, and stay valid under the lock only until the next call that
// can release references:
// - CreateEntry and CreateDirectory (a lookup in the file system), and
//   Directory::FindEntry of a directory not complete, which calls them: a
//   lookup that meets a registered inode number on another file type
//   supersedes that node and removes its primary entry; one that finds a
//   node under a new name removes the node's former primary entry when that
//   no longer leads to it; a directory linked again gives up its old ".."
//   entry, and with it perhaps the last hold on its old parent;
// - RemoveEntry, RemoveVanishedEntry and MoveEntry, which release the
//   removed entry's hold on its node and the list's hold on the entry;
// - Directory::ReadAllEntries, which looks each name up and removes the
//   vanished ones;
// - every lookup of PathResolver, link following included;
// - the handling of a monitoring message, which does all of the above.
// Each of these may free any entry or node that no reference holds, not
// only the ones it was given; what it hands back is valid when it returns.
// A caller that goes on using another object across such a call holds a
// Reference on it for that time. Lookups through the cache's own tables
// (GetNode, GetEntry, a complete directory's FindEntry), StartWatching,
// StopWatching and Node's GetPath, GetStat and UpdateStat, and
// SymLink::ReadTarget free nothing, nor does a Reference's release while
// another reference holds the object. The root directory and its entry are
// held for good.
class NodeManager : public BLocker {
 public:
  NodeManager();
  virtual ~NodeManager();

  static NodeManager* GetDefault() RETURN_CAPABILITY(&sManager);

  // Starts the node monitor and the monitoring processor, and caches and
  // watches the root directory. Called once, before any request.
  status_t Init();

  Directory* GetRootDirectory() const { return fRootDirectory; }
  Node* GetNode(const node_ref& ref) REQUIRES(GetDefault());
  Entry* GetEntry(const entry_ref& ref) REQUIRES(GetDefault());

  status_t CreateEntry(const entry_ref& ref, const node_ref* expectedNode,
                       Entry** entry) REQUIRES(GetDefault());
  // Caches the name `ref` as the node of the record `st`, just read from
  // the cached directory `ref` names: no lookup. A cached entry of that name
  // for another node is replaced. REQUIRES: not "." or "..".
  status_t CreateEntryFound(const entry_ref& ref,
                            const platform::full_stat& st, Entry** entry)
      REQUIRES(GetDefault());
  status_t CreateDirectory(const node_ref& ref, Directory** directory)
      REQUIRES(GetDefault());
  void RemoveEntry(Entry* entry) REQUIRES(GetDefault());
  // Removes `entry` unless its name, wherever its directory is now, still
  // leads to its node.
  void RemoveVanishedEntry(Entry* entry) REQUIRES(GetDefault());
  void MoveEntry(Entry* entry, const entry_ref& newRef,
                 const node_ref& nodeRef) REQUIRES(GetDefault());

  // Release hooks of the cache objects.
  void EntryUnreferenced(Entry* entry) REQUIRES(GetDefault());
  void NodeUnreferenced(Node* node) REQUIRES(GetDefault());

  // Returns once every change the kernel had reported when called is in
  // the cache, so that an answer given after it shows every change
  // completed before the question was asked. Nothing to wait for before
  // Init. The lock is not held: the processor takes it. False when the
  // wait gave up (NodeMonitor::WaitForReportedChanges) and such a change
  // may still be on its way.
  bool WaitForReportedChanges() EXCLUDES(GetDefault());

  // The same for a question the kernel can answer as well: it gives way at
  // once while the processor is still behind an earlier wait that gave up,
  // and waits kGiveWayAfter at most for a long queue (more than
  // NodeMonitor::kLongQueue records). False when the cache may not show
  // every change reported yet, and the kernel should answer instead: a
  // writer that keeps the processor busy then costs the others nothing.
  bool CatchUpOrGiveWay() EXCLUDES(GetDefault());
  static constexpr bigtime_t kGiveWayAfter = 50000;

  // Set by the request thread from a request's arrival until its reply is
  // written: the background reading again gives way meanwhile.
  void SetServing(bool serving) {
    fServing.store(serving, std::memory_order_relaxed);
  }

  // The one observer of node changes, or nullptr. REQUIRES: the observer
  // outlives its installation.
  void SetNodeObserver(NodeObserver* observer) REQUIRES(GetDefault()) {
    fNodeObserver = observer;
  }
  // Hooks of the cache objects: pass the change on to the observer.
  void NodeChanged(Node* node) REQUIRES(GetDefault());
  void NodeDeleted(Node* node) REQUIRES(GetDefault());
  void DirectoryChanged(Directory* directory, Entry* joined)
      REQUIRES(GetDefault());

  // B_NO_INIT before Init has created the node monitor. The node is watched
  // where it was `found`, when given.
  status_t StartWatching(Node* node, const found_place* found = nullptr)
      REQUIRES(GetDefault());
  status_t StopWatching(Node* node) REQUIRES(GetDefault());

  // What the cache holds, and the notifications applied to it so far.
  struct Counts {
    int64 nodes;
    int64 entries;
    int64 completeDirectories;
    int64 notificationsApplied;
  };
  Counts GetCounts() const REQUIRES(GetDefault());

  // Calls function(node) for every node the cache holds, those superseded
  // by a new node of their inode number included. REQUIRES: `function`
  // changes no cache object.
  template <typename Function>
  void ForEachNode(Function function) const REQUIRES(GetDefault()) {
    fNodes.ForEach(function);
    for (Node* node : fSupersededNodes)
      function(node);
  }

  // What is known of the devices' file systems, which
  // PathResolver::IsCacheable asks. All is forgotten once the processor
  // learns that the mounts changed: when the next batch of records read
  // again is due after the change. The lock is held while the table is
  // used.
  FileSystemKinds* GetFileSystemKinds() REQUIRES(GetDefault()) {
    return &fFileSystemKinds;
  }

  // The watched roots and the journal of their changes, which the
  // processor keeps.
  WatchedRoots* GetWatchedRoots() REQUIRES(GetDefault()) {
    return fWatchedRoots.get();
  }

  // OSTREVEL_REREAD_INTERVAL, when set to a positive number of
  // microseconds, takes the place of RereadSchedule::kRereadInterval (for
  // tests).
  static constexpr const char* kRereadIntervalVariable =
      "OSTREVEL_REREAD_INTERVAL";

  // For inspection: nullptr before Init; the processor's id, -1 before Init
  // spawns it, or the error of a failed spawn.
  NodeMonitor* GetNodeMonitor() const { return fNodeMonitor; }
  thread_id GetNodeMonitoringProcessor() const {
    return fNodeMonitoringProcessor;
  }

 private:
  // The registered objects, found by the key each computes from itself
  // (an entry: its directory's identity and its name; a node: its
  // identity), one pointer a slot.
  typedef platform::OpenTable<Entry*, nullptr> EntryTable;
  typedef platform::OpenTable<Node*, nullptr> NodeTable;

  Entry* _FindEntry(const node_ref& directory, const char* name)
      REQUIRES(GetDefault());
  // Registers the object under its key, in place of one registered there.
  void _RegisterEntry(Entry* entry) REQUIRES(GetDefault());
  void _RegisterNode(Node* node) REQUIRES(GetDefault());
  // Takes the registered object out of its table when it is `object`;
  // false when another or none is registered under its key.
  bool _UnregisterEntry(Entry* entry) REQUIRES(GetDefault());
  bool _UnregisterNode(Node* node) REQUIRES(GetDefault());

  static int32 _NodeMonitoringProcessorEntry(void* data);
  int32 _NodeMonitoringProcessor();
  // Forgets the kinds of the devices' file systems when the mounts changed
  // since it last looked, and renews the cached names of the paths where a
  // mount was made or ended.
  void _TakeMountChanges() EXCLUDES(GetDefault());
  // When the cached name of the absolute `path` no longer leads to its
  // node (a mount was made over it, or the one it led into ended), removes
  // it and looks it up again, so that no node of the device that was there
  // answers for what is there now. Only cached names are walked.
  void _RenewMountPoint(const std::string& path) REQUIRES(GetDefault());
  // Reads a batch of records again, in as many slices as `schedule` lets
  // it.
  void _RereadBatch(RereadSchedule* schedule) EXCLUDES(GetDefault());
  // Reads again up to RereadSchedule::kRereadSlice records, the recent
  // nodes' first, then the walk's from the cursor on, as far as the batch
  // under way has room for; gathered under the lock, read without it.
  RereadSchedule::Slice _RereadSlice(const RereadSchedule& schedule)
      EXCLUDES(GetDefault());
  // Makes the node of `ref` recent (again): it joins the back of the recent
  // nodes, unless they are full, for RereadSchedule::kRecentAge.
  void _NoteRecent(const node_ref& ref) REQUIRES(GetDefault());
  // A served record to read again, as the cache holds it.
  struct RereadRecord {
    node_ref node;
    node_ref directory;
    std::string name;
    platform::full_stat cached;
  };
  // Adds the record of `node` to `pending` when it is one to read again
  // (a served file's, fresh); an unwatched node is tried again instead.
  void _GatherReread(Node* node, std::vector<RereadRecord>* pending)
      REQUIRES(GetDefault());
  // Gathers up to `room` recent nodes of the pass under way, and drops
  // those met that are gone or no longer recent; the number met and kept.
  // `*passed`: the pass has ended (every recent node was met in it).
  int32 _TakeRecent(int32 room, bool* passed,
                    std::vector<RereadRecord>* pending) REQUIRES(GetDefault());

  status_t _CreateNode(Entry* entry, Node** node) REQUIRES(GetDefault());
  // The node the record `st` describes, for `entry`: the registered one,
  // brought up to date, or a new one set to it. `found` tells a record read
  // from the entry's directory rather than looked up; `place`, when given,
  // is where the record was read, for the node's watch. On B_OK, hands one
  // reference on the node to the caller.
  status_t _NodeFor(Entry* entry, const platform::full_stat& st, bool found,
                    const found_place* place, Node** node)
      REQUIRES(GetDefault());
  // Links the new `entry` of `directory` to `node`, whose reference it
  // takes over, and registers it under `ref`.
  void _LinkEntry(Entry* entry, Node* node, Directory* directory,
                  const entry_ref& ref) REQUIRES(GetDefault());
  // Links `directory`, which has no primary entry, under its current name
  // when its current parent is a cached directory.
  void _LinkWhereItIs(Directory* directory) REQUIRES(GetDefault());
  // Gives up a registered node whose inode number now names a node of
  // another file type: its primary entry goes, and a node still held by
  // other (stale) names leaves the node table for the superseded ones until
  // released.
  void _Supersede(Node* node) REQUIRES(GetDefault());
  // Brings a registered node that a lookup found again, with the record
  // `st`, up to date with what the lookup may show of a new node under its
  // inode number; `entry` is the new entry through which it was found, at
  // `place` when given.
  void _Revalidate(Node* node, const platform::full_stat& st, Entry* entry,
                   const found_place* place) REQUIRES(GetDefault());
  // Whether the path of `entry` is no longer `path`.
  bool _PathChanged(Entry* entry, const std::string& path)
      REQUIRES(GetDefault());
  // The node of a "." or ".." entry, as the cache itself knows it: the
  // entry's directory, or the directory of that directory's primary entry.
  // A file-system lookup may see a later state than the cache shows, and a
  // "." linked to another node than its directory would break the base count
  // of the directory that lists it. On B_OK, hands one reference on the node
  // to the caller. B_ERROR for ".." of a directory without primary entry.
  status_t _FindDotNode(Entry* entry, Node** node) REQUIRES(GetDefault());
  // Makes the registered ".." entry of `directory` name the directory of its
  // primary entry. REQUIRES: `directory` has a primary entry.
  void _LinkParentEntry(Directory* directory) REQUIRES(GetDefault());

  void _EntryCreated(const MonitoringRecord& record) REQUIRES(GetDefault());
  void _EntryRemoved(const MonitoringRecord& record) REQUIRES(GetDefault());
  void _EntryMoved(const MonitoringRecord& record) REQUIRES(GetDefault());
  void _StatChanged(const MonitoringRecord& record) REQUIRES(GetDefault());
  // A notification that memory ran short for is not lost: what it touches
  // is read from the file system again. Its directories are listed anew
  // and their records and its node's read again; the node's primary entry
  // goes (a moved directory must not lead on from its old place), and a
  // removed name too.
  void _ForgetTouched(const MonitoringRecord& record) REQUIRES(GetDefault());

  // Marks the directory of `ref` incomplete when it is cached and complete
  // but the name `ref` could not be cached in it.
  void _MarkIncompleteUnlessCached(const entry_ref& ref) REQUIRES(GetDefault());
  // Whether the name of `entry` in its directory, wherever that directory
  // is now, leads to `node`: its inode number, and its file type. The
  // platform decides (platform::name_leads_to), as it does for its own
  // records.
  bool _IsNameOf(Entry* entry, Node* node) REQUIRES(GetDefault());
  // Whether `node`'s record is fresh and a reading of it now, through its
  // primary entry, gives the same.
  bool _ReadsAsCached(Node* node) REQUIRES(GetDefault());
  // Removes the cached names of `node`'s inode number in `directory` that no
  // longer lead to it, its primary entry excepted.
  // A walk of the whole directory: for a move whose source name is unknown.
  void _RemoveVanishedNames(Directory* directory, Node* node)
      REQUIRES(GetDefault());
  // Removes the cached entry `name` of `directory` when it no longer leads
  // to the node it links.
  void _RemoveVanishedName(Directory* directory, const char* name)
      REQUIRES(GetDefault());
  // Applies a move to a cached node: its entry goes to `newRef`, or the new
  // name is added when the name that left was another of its names. Its
  // names in `from`, when given, that no longer lead to it go.
  void _MoveCachedNode(Node* cached, Directory* from, const entry_ref& newRef)
      REQUIRES(GetDefault());
  // Drops the stale names in `from`, when given, of the node found at the
  // new place of a move when it is not the node the message `reported`.
  void _RemoveNamesOfArrival(Directory* from, Entry* arrived,
                             const node_ref& reported)
      REQUIRES(GetDefault());

  EntryTable fEntries GUARDED_BY(GetDefault());
  NodeTable fNodes GUARDED_BY(GetDefault());
  // Nodes given up while still held: their inode number went to a new node.
  std::unordered_set<Node*> fSupersededNodes GUARDED_BY(GetDefault());
  // Both hold the creator's reference on their object, for good.
  Directory* fRootDirectory;
  Entry* fRootEntry;
  NodeMonitor* fNodeMonitor;
  NodeObserver* fNodeObserver GUARDED_BY(GetDefault()) = nullptr;
  thread_id fNodeMonitoringProcessor;
  int64 fNotificationsApplied GUARDED_BY(GetDefault()) = 0;
  // Where the next batch of records read again starts in fNodes; the
  // processor's own.
  size_t fRereadCursor = 0;
  // The nodes heard of recently, in the order of the pass under way, when
  // each was last heard of, and how many the pass has yet to meet.
  std::deque<node_ref> fRecent GUARDED_BY(GetDefault());
  std::unordered_map<node_ref, bigtime_t, NodeRefHash> fRecentSince
      GUARDED_BY(GetDefault());
  size_t fRecentLeftInPass GUARDED_BY(GetDefault()) = 0;
  bigtime_t fRereadInterval = RereadSchedule::kRereadInterval;
  // The processor's own once Init has opened it.
  platform::MountWatch fMountWatch;
  MountPoints fMountPoints;
  FileSystemKinds fFileSystemKinds GUARDED_BY(GetDefault());
  // Made with the manager, never replaced; what it holds is guarded.
  std::unique_ptr<WatchedRoots> fWatchedRoots;
  std::atomic<bool> fServing{false};

  static NodeManager sManager;
  // The node table of the destroyed manager, kept until the process ends.
  static NodeTable* sRemainingNodes;
};

#endif  // MANAGER_NODE_MANAGER_H
