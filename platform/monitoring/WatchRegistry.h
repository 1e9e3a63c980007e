// Internal to the platform layer: the nodes this process watches, the
// handlers that watch each, and the names under which each is known.
// Not locked: its owner serialises every use.
//
// Memory. The server watches every node it caches, so a record is kept
// small (72 bytes): one listener and one name live in the record itself
// (a name of up to 15 bytes inline, the listener's handler and looper as
// the number of a pair in a table of the distinct pairs, which nearly
// every record shares); more of either, and a directory's descriptor, go
// to side tables keyed by record number, which only hard links, several
// handlers and directories use. The records sit in chunks and are
// numbered, and the three indexes (by node_ref, by inotify watch, by
// directory and name) are open-addressed tables of those numbers.
//
// A record is in one of these states:
// - live: its watch is current and it is the node_ref's record;
// - superseded: its inode is gone and a new node got the same inode
//   number, which now has a record of its own; its watch's last events are
//   still queued, so it is still found by its watch;
// - ended: the kernel ended its watch (IN_IGNORED). It is found only by
//   its names, for the removal of a name that the kernel reports after the
//   end of the watch; it goes once it has no names left in watched
//   directories.
#ifndef PLATFORM_MONITORING_WATCH_REGISTRY_H
#define PLATFORM_MONITORING_WATCH_REGISTRY_H

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/monitoring/CompactName.h"
#include "platform/monitoring/IdTable.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/NodeRef.h"
#include "platform/base/SupportDefs.h"

class BHandler;
class BLooper;

namespace platform {

// The inode of a node whose identity the layer does not know.
constexpr ino_t kUnknownNode = -1;

// One handler's watch of a node. `serial` orders watches by the time they
// were made.
struct WatchListener {
  BHandler* handler;
  BLooper* target;  // where its messages are posted
  uint64 serial : 56;
  uint64 flags : 8;  // B_WATCH_*
};
static_assert(sizeof(WatchListener) == 24);

// A record's first listener in 12 bytes: its (handler, target) pair by
// number in the registry's table of distinct pairs (the server's records
// almost all share one), its serial in 56 bits and its flags.
struct CompactListener {
  static constexpr uint32 kNoPair = 0xffffffffu;

  uint32 pair = kNoPair;
  uint32 serialLow = 0;
  uint32 serialHigh : 24 = 0;
  uint32 flags : 8 = 0;
};
static_assert(sizeof(CompactListener) == 12);

// A name that a watched node is known by: `name` in the directory with
// inode `directory` (kUnknownNode when unused), on the node's own device.
// Linked into the list of the names known in that directory.
struct WatchedName {
  ino_t directory = kUnknownNode;
  CompactName name;
  uint32 previous = IdTable::kNone;
  uint32 next = IdTable::kNone;
};

// The server keeps one of these per cached file: its size is the
// platform's share of a file's memory. What only some records need lives
// in the registry's side tables, each marked by a flag here: the
// listeners beyond the first, the names beyond the first, and a
// directory's descriptor.
struct WatchedNode {
  enum State : uint8 { kFree, kLive, kSuperseded, kEnded };

  node_ref ref;
  WatchedName name;         // the first known name; others are the registry's
  CompactListener listener;  // the first; any others are the registry's
  // The inotify watch descriptor; -1 for a file served by the watch of the
  // directory it is named in (it has one link, and that directory is
  // watched), which reports its changes by name.
  int32 watch = -1;
  uint32 index = IdTable::kNone;
  State state = kFree;
  bool moreListeners = false;  // the registry holds listeners beyond the first
  bool moreNames = false;      // and names beyond the first
  // The record holds a directory's O_PATH descriptor (the registry's
  // DescriptorOf): it pins the directory and names it for fstatat of new
  // names and readlink of its current path. Cleared when the watch ends.
  bool isDirectory = false;

  bool IsDirectory() const { return isDirectory; }
  bool IsServedByDirectory() const { return watch < 0 && !IsDirectory(); }
  bool IsLive() const { return state == kLive; }
};
static_assert(sizeof(WatchedNode) <= 72);

class WatchRegistry {
 public:
  WatchRegistry();
  ~WatchRegistry();
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;

  // The live record of the node.
  WatchedNode* Find(const node_ref& ref) const;
  // Every record of the node: the live one first, then superseded and
  // ended ones.
  std::vector<WatchedNode*> FindAll(const node_ref& ref) const;
  // The live or superseded record of the watch.
  WatchedNode* FindByWatch(int watch) const;
  // The number of live records: the watched nodes.
  size_t Count() const { return fByRef.Count(); }
  // The inotify watches the records hold (files served by their
  // directory's watch hold none).
  size_t WatchCount() const { return fByWatch.Count(); }
  // The records that hold a descriptor: the watched directories.
  size_t DescriptorCount() const { return fDescriptors.size(); }
  // The descriptor a directory's record holds, or -1. Open while the
  // record is live or superseded and the caller holds the registry.
  int DescriptorOf(const WatchedNode* node) const;
  // A directory's count of the changes to the record of one of its names
  // that no record knew then, which the translator could not report (the
  // name's node had no record yet: it was being read into a cache, say).
  // A reader of the directory compares the count before and after it read
  // records and registered their nodes. 0 for any other record.
  void CountMissedChange(WatchedNode* directory);
  uint64 MissedChanges(const WatchedNode* directory) const;
  // Every record in use, whatever its state.
  std::vector<WatchedNode*> Nodes() const;

  // Makes the live record of a node with its first listener. A directory
  // passes its descriptor, which the record then owns; a node served by
  // its directory's watch passes -1 as its watch.
  // REQUIRES: no live record for `ref`, no record for `watch`.
  WatchedNode* Add(const node_ref& ref, int watch, FileDescriptor descriptor,
                   const WatchListener& listener);
  // Forgets the record, its names and listeners; closes its descriptor.
  // The names of ended records in it, when it is a watched directory, are
  // forgotten too; those records are freed by Collect().
  void Remove(WatchedNode* node);
  // The live record's inode is gone and a new node has its inode number;
  // the record is no longer the node_ref's.
  void Supersede(WatchedNode* node);
  // Gives a record served by its directory's watch a watch of its own.
  // REQUIRES: the live record has no watch; no record has `watch`.
  void SetWatch(WatchedNode* node, int watch);
  // The kernel ended the record's watch; its descriptor is closed. Its
  // names in directories that no live record watches are forgotten, and
  // so are the names of ended records in it when it is a directory.
  void MarkEnded(WatchedNode* node);
  // Frees the ended records left without names. No call but Remove()
  // (of that record) and this one frees a record, so that the records a
  // caller holds stay valid until it calls this.
  void Collect();

  // The serial that the next listener gets.
  uint64 NextSerial() const { return fNextSerial; }
  uint64 TakeSerial() { return fNextSerial++; }

  // Listeners. A record always has at least one.
  // The handler's listener, or nullptr; valid until the registry changes.
  const WatchListener* FindListener(WatchedNode* node, BHandler* handler);
  // Adds `flags` to the handler's listener and makes `target` its looper;
  // false when the handler has none.
  bool UpdateListener(WatchedNode* node, BHandler* handler, uint32 flags,
                      BLooper* target);
  void AddListener(WatchedNode* node, const WatchListener& listener);
  // Removes the listeners for which remove(listener) holds and returns
  // true when the node has none left (the caller then ends the watch).
  template <typename Predicate>
  bool RemoveListeners(WatchedNode* node, Predicate remove);
  template <typename Function>
  void ForEachListener(const WatchedNode* node, Function function) const;
  // The distinct (handler, target) pairs that first listeners use.
  size_t ListenerPairCount() const { return fPairIndex.size(); }

  // The record of the node known as `name` in `directory`, in any state,
  // or nullptr.
  WatchedNode* NodeNamed(const node_ref& directory,
                         std::string_view name) const;
  // Records that the live `node` is known as `name` in `directory` (on the
  // node's device); a node that was known under that name loses it.
  void AddName(WatchedNode* node, ino_t directory, std::string_view name);
  // Forgets the name; returns the record that had it, or nullptr.
  WatchedNode* RemoveName(const node_ref& directory, std::string_view name);
  bool HasNames(const WatchedNode* node) const { return _HasNames(node); }
  // The known names in `directory` and their records.
  std::vector<std::pair<std::string, WatchedNode*>> NamesIn(
      const node_ref& directory) const;
  // The names the node is known by, as (directory, name).
  std::vector<std::pair<ino_t, std::string>> NamesOf(
      const WatchedNode* node) const;

 private:
  // A name beyond a node's first.
  struct ExtraName {
    WatchedName link;
    uint32 node = IdTable::kNone;
    uint32 nextOfNode = IdTable::kNone;  // also the free list's link
  };

  // A (handler, target) pair of first listeners, and how many use it.
  struct ListenerPair {
    BHandler* handler = nullptr;
    BLooper* target = nullptr;
    uint32 uses = 0;  // the free list's link when 0
  };
  struct PairHasher {
    size_t operator()(const std::pair<BHandler*, BLooper*>& pair) const;
  };

  static constexpr uint32 kChunkShift = 9;
  static constexpr uint32 kChunkSize = 1u << kChunkShift;
  // Name ids: a record's first name has the record's index, an extra name
  // its index with this bit.
  static constexpr uint32 kExtraBit = 0x80000000u;

  WatchedNode* _At(uint32 index) const {
    return &fChunks[index >> kChunkShift][index & (kChunkSize - 1)];
  }
  WatchedNode* _Allocate();
  void _Free(WatchedNode* node);
  void _CloseDescriptor(WatchedNode* node);
  // What the registry holds for a directory's record; nullptr for any other.
  struct DirectoryState;
  DirectoryState* _DirectoryStateOf(const WatchedNode* node) const;

  // The first listener of a record is set and cleared only through these,
  // which keep the pairs' counts of uses.
  void _SetFirstListener(WatchedNode* node, const WatchListener& listener);
  void _ClearFirstListener(WatchedNode* node);
  WatchListener _FirstListener(const WatchedNode* node) const;
  std::vector<WatchListener>* _MoreListeners(const WatchedNode* node) const;
  // The listener of `handler` among the node's further listeners, or nullptr.
  WatchListener* _FindMoreListener(const WatchedNode* node,
                                   BHandler* handler) const;

  uint32 _FirstExtraName(const WatchedNode* node) const;
  void _SetFirstExtraName(WatchedNode* node, uint32 extra);

  WatchedName& _Name(uint32 id) const;
  WatchedNode* _Owner(uint32 id) const;
  size_t _NameHash(dev_t device, ino_t directory, std::string_view name) const;
  size_t _NameHashOf(uint32 id) const;
  uint32 _FindName(const node_ref& directory, std::string_view name) const;
  void _LinkName(uint32 id, dev_t device);
  void _UnlinkName(uint32 id, dev_t device);
  bool _HasNames(const WatchedNode* node) const;
  void _ForgetNames(WatchedNode* node);
  // Drops the names of ended records in the directory.
  void _ForgetEndedNamesIn(const node_ref& directory);
  void _DoomIfNameless(WatchedNode* node);

  std::vector<std::unique_ptr<WatchedNode[]>> fChunks;
  uint32 fFreeRecords = IdTable::kNone;  // linked through name.next
  std::vector<ExtraName> fExtraNames;
  uint32 fFreeExtraNames = IdTable::kNone;
  // Record index -> the first of its extra names, for records with
  // moreNames.
  std::unordered_map<uint32, uint32> fMoreNames;
  std::unordered_map<uint32, std::vector<WatchListener>> fMoreListeners;
  std::vector<ListenerPair> fPairs;
  uint32 fFreePairs = CompactListener::kNoPair;
  std::unordered_map<std::pair<BHandler*, BLooper*>, uint32, PairHasher>
      fPairIndex;
  // What a directory's record holds beside it: its descriptor, and its
  // count of missed changes.
  struct DirectoryState {
    FileDescriptor descriptor;
    uint64 missedChanges = 0;
  };
  // Record index -> the state of a directory's record.
  std::unordered_map<uint32, DirectoryState> fDescriptors;
  WatchListener fFoundListener{};

  IdTable fByRef;
  // The superseded and ended records, by node_ref.
  std::unordered_multimap<node_ref, uint32, NodeRefHash> fFormer;
  IdTable fByWatch;
  IdTable fByName;
  // Directory -> the first of the names known in it.
  std::unordered_map<node_ref, uint32, NodeRefHash> fDirectoryNames;
  std::vector<uint32> fDoomed;
  uint64 fNextSerial = 1;
};

template <typename Predicate>
bool WatchRegistry::RemoveListeners(WatchedNode* node, Predicate remove) {
  std::vector<WatchListener>* more = _MoreListeners(node);
  if (more != nullptr)
    std::erase_if(*more, remove);
  if (remove(_FirstListener(node))) {
    if (more == nullptr || more->empty()) {
      _ClearFirstListener(node);
      if (more != nullptr) {
        fMoreListeners.erase(node->index);
        node->moreListeners = false;
      }
      return true;
    }
    _SetFirstListener(node, more->front());
    more->erase(more->begin());
  }
  if (more != nullptr && more->empty()) {
    fMoreListeners.erase(node->index);
    node->moreListeners = false;
  }
  return false;
}

template <typename Function>
void WatchRegistry::ForEachListener(const WatchedNode* node,
                                    Function function) const {
  function(_FirstListener(node));
  if (std::vector<WatchListener>* more = _MoreListeners(node)) {
    for (const WatchListener& listener : *more)
      function(listener);
  }
}

}  // namespace platform

#endif  // PLATFORM_MONITORING_WATCH_REGISTRY_H
