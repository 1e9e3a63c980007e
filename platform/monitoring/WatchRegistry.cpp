/*
 * Keeps the watched nodes in chunked records addressed by 32-bit index, and finds them through
 * hash tables by node, by watch number and by name within a directory. The tables hold only ids
 * and hash through the record itself, so a record's keys are set before it is inserted and stay
 * unchanged until it is erased. A node starts live, may be superseded by a newer one with the same
 * reference, may end, and is freed by Remove() or, once ended and nameless, by Collect(). Names
 * belong to nodes and are also chained per directory, so they can be walked from either side.
 */
#include "platform/monitoring/WatchRegistry.h"

#include <algorithm>
#include <functional>

namespace platform {

namespace {

size_t ref_hash(const node_ref& ref) {
  return mix_hash(NodeRefHash()(ref));
}

size_t watch_hash(int watch) {
  return mix_hash(static_cast<uint32>(watch));
}

}  // namespace

WatchRegistry::WatchRegistry() = default;
WatchRegistry::~WatchRegistry() = default;

// Finds the live node only: superseding or ending a node takes it out of fByRef, and from then on
// FindAll() is what still reaches it.
WatchedNode* WatchRegistry::Find(const node_ref& ref) const {
  uint32 index = fByRef.Find(ref_hash(ref), [&](uint32 candidate) {
    return _At(candidate)->ref == ref;
  });
  return index != IdTable::kNone ? _At(index) : nullptr;
}

// Nodes without a watch hold a negative number and are not put in the table, so a negative
// argument is turned away before hashing. Superseded nodes are still found here; ended ones are
// not.
WatchedNode* WatchRegistry::FindByWatch(int watch) const {
  if (watch < 0)
    return nullptr;
  uint32 index = fByWatch.Find(watch_hash(watch), [&](uint32 candidate) {
    return _At(candidate)->watch == watch;
  });
  return index != IdTable::kNone ? _At(index) : nullptr;
}

// The live node, if there is one, comes first; the superseded and ended nodes of the same
// reference follow.
std::vector<WatchedNode*> WatchRegistry::FindAll(const node_ref& ref) const {
  std::vector<WatchedNode*> nodes;
  if (WatchedNode* live = Find(ref))
    nodes.push_back(live);
  auto [first, last] = fFormer.equal_range(ref);
  for (auto former = first; former != last; ++former)
    nodes.push_back(_At(former->second));
  return nodes;
}

std::vector<WatchedNode*> WatchRegistry::Nodes() const {
  std::vector<WatchedNode*> nodes;
  for (const std::unique_ptr<WatchedNode[]>& chunk : fChunks) {
    for (uint32 i = 0; i < kChunkSize; i++) {
      if (chunk[i].state != WatchedNode::kFree)
        nodes.push_back(&chunk[i]);
    }
  }
  return nodes;
}

// Does not look for a live node of the same reference: one must be superseded or removed first, or
// fByRef would hold two candidates for one key. A valid descriptor is what makes the node a
// directory here.
WatchedNode* WatchRegistry::Add(const node_ref& ref, int watch,
                                FileDescriptor descriptor,
                                const WatchListener& listener) {
  WatchedNode* node = _Allocate();
  node->ref = ref;
  node->watch = watch;
  if (descriptor.IsValid()) {
    fDescriptors.emplace(node->index, DirectoryState{std::move(descriptor)});
    node->isDirectory = true;
  }
  _SetFirstListener(node, listener);
  node->state = WatchedNode::kLive;
  // The callback hashes the stored record, so ref and watch had to be filled in above.
  fByRef.Insert(node->index,
                [this](uint32 index) { return ref_hash(_At(index)->ref); });
  if (watch >= 0) {
    fByWatch.Insert(node->index, [this](uint32 index) {
      return watch_hash(_At(index)->watch);
    });
  }
  return node;
}

void WatchRegistry::Remove(WatchedNode* node) {
  if (node->state == WatchedNode::kFree)
    return;
  // Ended nodes keep their names only while the directory is watched, so those names go with its
  // live watcher. This comes before _Free(), which resets node->ref. A superseded directory is
  // skipped, since a newer live node may be watching the same reference.
  if (node->IsDirectory() && node->IsLive())
    _ForgetEndedNamesIn(node->ref);
  _Free(node);
}

// Moves a live node from fByRef to fFormer, making room for a new node with the same reference.
// Its watch, listeners, names and descriptor stay as they are.
void WatchRegistry::Supersede(WatchedNode* node) {
  if (!node->IsLive())
    return;
  fByRef.Erase(node->index,
               [this](uint32 index) { return ref_hash(_At(index)->ref); });
  fFormer.emplace(node->ref, node->index);
  node->state = WatchedNode::kSuperseded;
}

// Only inserts, so the node must not be in fByWatch yet: it was added with a negative watch and
// has been given none since.
void WatchRegistry::SetWatch(WatchedNode* node, int watch) {
  node->watch = watch;
  fByWatch.Insert(node->index, [this](uint32 index) {
    return watch_hash(_At(index)->watch);
  });
}

// Ends a node without freeing it: pointers to it hold until Collect() or Remove(). A second call
// does nothing.
void WatchRegistry::MarkEnded(WatchedNode* node) {
  if (node->state != WatchedNode::kLive &&
      node->state != WatchedNode::kSuperseded) {
    return;
  }
  // Noted first, because Supersede() changes the state and _CloseDescriptor() clears isDirectory.
  bool wasLiveDirectory = node->IsLive() && node->IsDirectory();
  // Puts a live node into fFormer, where _Free() expects to find every node that is not live; does
  // nothing for one already superseded.
  Supersede(node);
  if (node->watch >= 0) {
    fByWatch.Erase(node->index, [this](uint32 index) {
      return watch_hash(_At(index)->watch);
    });
  }
  node->state = WatchedNode::kEnded;
  _CloseDescriptor(node);
  if (wasLiveDirectory)
    _ForgetEndedNamesIn(node->ref);

  // Only a name in a watched directory can still be reported removed.
  for (const auto& [directory, name] : NamesOf(node)) {
    // A name can only lie on the node's own device, so the directory's number and that device make
    // its full reference. NamesOf() returned copies, which lets RemoveName() change the chains
    // during the loop.
    node_ref directoryRef(node->ref.device, directory);
    WatchedNode* watcher = Find(directoryRef);
    if (watcher == nullptr || !watcher->IsDirectory())
      RemoveName(directoryRef, name);
  }
  _DoomIfNameless(node);
}

// Frees the ended nodes that have no name left. Pointers to them must not be used after this, as
// their records are handed out again.
void WatchRegistry::Collect() {
  std::vector<uint32> doomed;
  doomed.swap(fDoomed);
  for (uint32 index : doomed) {
    WatchedNode* node = _At(index);
    // The list holds candidates only, so each is checked again. An index may be listed twice, and
    // the first pass leaves it kFree; or it was listed while RemoveName() was moving a name into
    // the record, and it still has that name.
    if (node->state == WatchedNode::kEnded && !_HasNames(node))
      _Free(node);
  }
}

int WatchRegistry::DescriptorOf(const WatchedNode* node) const {
  const DirectoryState* state = _DirectoryStateOf(node);
  return state != nullptr ? state->descriptor.Get() : -1;
}

// Does nothing for a node without a descriptor. The count lives beside the descriptor and is lost
// when that is closed, after which MissedChanges() gives 0.
void WatchRegistry::CountMissedChange(WatchedNode* directory) {
  if (DirectoryState* state = _DirectoryStateOf(directory))
    state->missedChanges++;
}

uint64 WatchRegistry::MissedChanges(const WatchedNode* directory) const {
  const DirectoryState* state = _DirectoryStateOf(directory);
  return state != nullptr ? state->missedChanges : 0;
}

// The first listener is stored packed, so it is unpacked into fFoundListener: that result is a
// copy, overwritten by the next call. A later listener is returned in place, and its pointer holds
// only until AddListener() grows the node's vector.
const WatchListener* WatchRegistry::FindListener(WatchedNode* node,
                                                 BHandler* handler) {
  fFoundListener = _FirstListener(node);
  if (node->listener.pair != CompactListener::kNoPair &&
      fFoundListener.handler == handler) {
    return &fFoundListener;
  }
  return _FindMoreListener(node, handler);
}

// Adds the flags to those already set (1 with 4 gives 5) but replaces the target. False when the
// handler does not listen to this node.
bool WatchRegistry::UpdateListener(WatchedNode* node, BHandler* handler,
                                   uint32 flags, BLooper* target) {
  WatchListener first = _FirstListener(node);
  if (node->listener.pair != CompactListener::kNoPair &&
      first.handler == handler) {
    first.flags |= flags;
    first.target = target;
    // The target is part of the shared pair's key, so a changed target means another pair rather
    // than an edit of this one, which other nodes may use.
    _SetFirstListener(node, first);
    return true;
  }
  WatchListener* listener = _FindMoreListener(node, handler);
  if (listener == nullptr)
    return false;
  listener->flags |= flags;
  listener->target = target;
  return true;
}

// Appends without looking for the handler. Searches stop at the first match, so a second entry for
// one handler would stay out of reach.
void WatchRegistry::AddListener(WatchedNode* node,
                                const WatchListener& listener) {
  fMoreListeners[node->index].push_back(listener);
  node->moreListeners = true;
}

WatchedNode* WatchRegistry::NodeNamed(const node_ref& directory,
                                      std::string_view name) const {
  uint32 id = _FindName(directory, name);
  return id != IdTable::kNone ? _Owner(id) : nullptr;
}

// A name in a directory leads to one node at most: if another node has it, that node loses it
// first. Adding a name the node already has changes nothing.
void WatchRegistry::AddName(WatchedNode* node, ino_t directory,
                            std::string_view name) {
  node_ref directoryRef(node->ref.device, directory);
  uint32 existing = _FindName(directoryRef, name);
  if (existing != IdTable::kNone) {
    WatchedNode* owner = _Owner(existing);
    if (owner == node)
      return;
    RemoveName(directoryRef, name);
  }

  uint32 id;
  // The record's own place is filled first, and further names go to fExtraNames. An id with
  // kExtraBit set is an index there, without it a record index, so both kinds of index must stay
  // below that bit.
  if (node->name.directory == kUnknownNode) {
    id = node->index;
  } else {
    uint32 extra;
    if (fFreeExtraNames != IdTable::kNone) {
      extra = fFreeExtraNames;
      fFreeExtraNames = fExtraNames[extra].nextOfNode;
    } else {
      extra = static_cast<uint32>(fExtraNames.size());
      fExtraNames.emplace_back();
    }
    // The owner is set before _LinkName(), whose hash reads the device through it.
    fExtraNames[extra].node = node->index;
    fExtraNames[extra].nextOfNode = _FirstExtraName(node);
    _SetFirstExtraName(node, extra);
    id = extra | kExtraBit;
  }
  WatchedName& link = _Name(id);
  link.directory = directory;
  link.name.Assign(name);
  _LinkName(id, node->ref.device);
}

// Returns the node that had the name, or null. The node is not freed even when this was its last
// name; an ended one is only listed for Collect().
WatchedNode* WatchRegistry::RemoveName(const node_ref& directory,
                                       std::string_view name) {
  uint32 id = _FindName(directory, name);
  if (id == IdTable::kNone)
    return nullptr;
  WatchedNode* node = _Owner(id);
  // Unlinked while directory and name are still in place, since both are needed to find the table
  // entry and the directory's chain.
  _UnlinkName(id, directory.device);
  WatchedName& link = _Name(id);
  link.directory = kUnknownNode;
  link.name.Clear();
  if ((id & kExtraBit) != 0) {
    uint32 extra = id & ~kExtraBit;
    // Unchain it from the node's other names.
    uint32 first = _FirstExtraName(node);
    if (first == extra) {
      _SetFirstExtraName(node, fExtraNames[extra].nextOfNode);
    } else {
      uint32* next = &fExtraNames[first].nextOfNode;
      while (*next != extra)
        next = &fExtraNames[*next].nextOfNode;
      *next = fExtraNames[extra].nextOfNode;
    }
    fExtraNames[extra].node = IdTable::kNone;
    fExtraNames[extra].nextOfNode = fFreeExtraNames;
    fFreeExtraNames = extra;
  } else if (node->moreNames) {
    // The first name's place takes one of the others, so that a node with
    // one name keeps it in the record.
    uint32 extra = _FirstExtraName(node);
    // Copied, because the nested call clears the extra entry. With a in the record and b, c
    // chained, removing a takes b off the chain, leaves c there, then writes b into the record and
    // links it again under the record's id.
    std::string moved(fExtraNames[extra].link.name.View());
    ino_t movedDirectory = fExtraNames[extra].link.directory;
    RemoveName(node_ref(directory.device, movedDirectory), moved);
    node->name.directory = movedDirectory;
    node->name.name.Assign(moved);
    _LinkName(node->index, directory.device);
  }
  if (node->state == WatchedNode::kEnded)
    _DoomIfNameless(node);
  return node;
}

// Returns copies, the most recently linked name first, so the caller may remove names while going
// through them.
std::vector<std::pair<std::string, WatchedNode*>> WatchRegistry::NamesIn(
    const node_ref& directory) const {
  std::vector<std::pair<std::string, WatchedNode*>> names;
  auto head = fDirectoryNames.find(directory);
  if (head == fDirectoryNames.end())
    return names;
  for (uint32 id = head->second; id != IdTable::kNone; id = _Name(id).next)
    names.emplace_back(std::string(_Name(id).name.View()), _Owner(id));
  return names;
}

std::vector<std::pair<ino_t, std::string>> WatchRegistry::NamesOf(
    const WatchedNode* node) const {
  std::vector<std::pair<ino_t, std::string>> names;
  if (node->name.directory != kUnknownNode)
    names.emplace_back(node->name.directory, std::string(node->name.name.View()));
  for (uint32 extra = _FirstExtraName(node); extra != IdTable::kNone;
       extra = fExtraNames[extra].nextOfNode) {
    const WatchedName& link = fExtraNames[extra].link;
    names.emplace_back(link.directory, std::string(link.name.View()));
  }
  return names;
}

// Records live in arrays that do not move when fChunks grows, so node pointers and indexes stay
// valid. While a record is free, name.next links it to the next free one.
WatchedNode* WatchRegistry::_Allocate() {
  if (fFreeRecords == IdTable::kNone) {
    uint32 first = static_cast<uint32>(fChunks.size()) * kChunkSize;
    fChunks.push_back(std::make_unique<WatchedNode[]>(kChunkSize));
    // Free records are handed out in increasing order.
    for (uint32 i = kChunkSize; i-- > 0;) {
      WatchedNode* node = &fChunks.back()[i];
      node->index = first + i;
      node->name.next = fFreeRecords;
      fFreeRecords = first + i;
    }
  }
  WatchedNode* node = _At(fFreeRecords);
  fFreeRecords = node->name.next;
  node->name.next = IdTable::kNone;
  return node;
}

// Undoes whatever the node's state still has registered. Names go first and ref is reset late: the
// hashes of the names, fByRef and fFormer all depend on ref.
void WatchRegistry::_Free(WatchedNode* node) {
  _ForgetNames(node);
  if (node->IsLive()) {
    fByRef.Erase(node->index,
                 [this](uint32 index) { return ref_hash(_At(index)->ref); });
  }
  if ((node->IsLive() || node->state == WatchedNode::kSuperseded) &&
      node->watch >= 0) {
    fByWatch.Erase(node->index, [this](uint32 index) {
      return watch_hash(_At(index)->watch);
    });
  }
  if (!node->IsLive()) {
    auto [first, last] = fFormer.equal_range(node->ref);
    for (auto former = first; former != last; ++former) {
      // Several former nodes can share a reference, so the entry is picked by index.
      if (former->second == node->index) {
        fFormer.erase(former);
        break;
      }
    }
  }
  if (node->moreListeners)
    fMoreListeners.erase(node->index);
  node->moreListeners = false;
  _ClearFirstListener(node);
  _CloseDescriptor(node);
  node->watch = -1;
  node->ref = node_ref();
  node->state = WatchedNode::kFree;
  node->name.next = fFreeRecords;
  fFreeRecords = node->index;
}

WatchRegistry::DirectoryState* WatchRegistry::_DirectoryStateOf(
    const WatchedNode* node) const {
  if (!node->isDirectory)
    return nullptr;
  auto found = fDescriptors.find(node->index);
  return found != fDescriptors.end()
             ? const_cast<DirectoryState*>(&found->second)
             : nullptr;
}

void WatchRegistry::_CloseDescriptor(WatchedNode* node) {
  if (node->isDirectory)
    fDescriptors.erase(node->index);
  node->isDirectory = false;
}

size_t WatchRegistry::PairHasher::operator()(
    const std::pair<BHandler*, BLooper*>& pair) const {
  return mix_hash(reinterpret_cast<uintptr_t>(pair.first) * 31 +
                  reinterpret_cast<uintptr_t>(pair.second));
}

// Nodes with the same handler and target share one counted entry in fPairs, and each record keeps
// only its index. If a node sets the pair it already has, uses goes from 1 to 2 and back to 1;
// letting go first would have put the entry on the free list while in use.
void WatchRegistry::_SetFirstListener(WatchedNode* node,
                                      const WatchListener& listener) {
  auto [found, made] = fPairIndex.try_emplace(
      std::make_pair(listener.handler, listener.target),
      CompactListener::kNoPair);
  if (made) {
    if (fFreePairs != CompactListener::kNoPair) {
      found->second = fFreePairs;
      // In a free entry, uses holds the index of the next free one instead of a count.
      fFreePairs = fPairs[fFreePairs].uses;
    } else {
      found->second = static_cast<uint32>(fPairs.size());
      fPairs.emplace_back();
    }
    fPairs[found->second] = ListenerPair{listener.handler, listener.target, 0};
  }
  // Counted before the old pair is let go, which may be the same one.
  uint32 pair = found->second;
  fPairs[pair].uses++;
  _ClearFirstListener(node);
  node->listener.pair = pair;
  // The 64-bit serial is kept as two halves: 0x100000002 is stored as low 2 and high 1, and
  // _FirstListener() joins them again.
  node->listener.serialLow = static_cast<uint32>(listener.serial);
  node->listener.serialHigh = static_cast<uint32>(listener.serial >> 32);
  node->listener.flags = listener.flags;
}

void WatchRegistry::_ClearFirstListener(WatchedNode* node) {
  uint32 pair = node->listener.pair;
  node->listener = CompactListener{};
  if (pair == CompactListener::kNoPair)
    return;
  ListenerPair& used = fPairs[pair];
  if (--used.uses > 0)
    return;
  // Erased by the entry's handler and target, so before the entry is overwritten.
  fPairIndex.erase(std::make_pair(used.handler, used.target));
  used = ListenerPair{nullptr, nullptr, fFreePairs};
  fFreePairs = pair;
}

WatchListener WatchRegistry::_FirstListener(const WatchedNode* node) const {
  WatchListener listener{};
  if (node->listener.pair == CompactListener::kNoPair)
    return listener;
  const ListenerPair& pair = fPairs[node->listener.pair];
  listener.handler = pair.handler;
  listener.target = pair.target;
  listener.serial = static_cast<uint64>(node->listener.serialHigh) << 32 |
                    node->listener.serialLow;
  listener.flags = node->listener.flags;
  return listener;
}

std::vector<WatchListener>* WatchRegistry::_MoreListeners(
    const WatchedNode* node) const {
  if (!node->moreListeners)
    return nullptr;
  auto more = fMoreListeners.find(node->index);
  if (more == fMoreListeners.end())
    return nullptr;
  return const_cast<std::vector<WatchListener>*>(&more->second);
}

WatchListener* WatchRegistry::_FindMoreListener(const WatchedNode* node,
                                                BHandler* handler) const {
  std::vector<WatchListener>* more = _MoreListeners(node);
  if (more == nullptr)
    return nullptr;
  auto found = std::find_if(
      more->begin(), more->end(),
      [&](const WatchListener& listener) { return listener.handler == handler; });
  return found != more->end() ? &*found : nullptr;
}

// moreNames is true exactly when fMoreNames has an entry; the lookup relies on that and does not
// check its result. _SetFirstExtraName() changes both together.
uint32 WatchRegistry::_FirstExtraName(const WatchedNode* node) const {
  if (!node->moreNames)
    return IdTable::kNone;
  return fMoreNames.find(node->index)->second;
}

void WatchRegistry::_SetFirstExtraName(WatchedNode* node, uint32 extra) {
  if (extra == IdTable::kNone) {
    fMoreNames.erase(node->index);
    node->moreNames = false;
  } else {
    fMoreNames[node->index] = extra;
    node->moreNames = true;
  }
}

WatchedName& WatchRegistry::_Name(uint32 id) const {
  if ((id & kExtraBit) != 0)
    return const_cast<WatchedName&>(fExtraNames[id & ~kExtraBit].link);
  return _At(id)->name;
}

WatchedNode* WatchRegistry::_Owner(uint32 id) const {
  if ((id & kExtraBit) != 0)
    return _At(fExtraNames[id & ~kExtraBit].node);
  return _At(id);
}

// Lookups and stored names both hash through here, so they agree. Directory and device are mixed
// in because the same name is common to many directories.
size_t WatchRegistry::_NameHash(dev_t device, ino_t directory,
                                std::string_view name) const {
  return mix_hash(std::hash<std::string_view>()(name) ^
                  (static_cast<uint64>(directory) * 0x9e3779b97f4a7c15ULL +
                   static_cast<uint32>(device)));
}

size_t WatchRegistry::_NameHashOf(uint32 id) const {
  const WatchedName& link = _Name(id);
  return _NameHash(_Owner(id)->ref.device, link.directory, link.name.View());
}

uint32 WatchRegistry::_FindName(const node_ref& directory,
                                std::string_view name) const {
  return fByName.Find(
      _NameHash(directory.device, directory.node, name), [&](uint32 id) {
        const WatchedName& link = _Name(id);
        return link.directory == directory.node &&
               _Owner(id)->ref.device == directory.device &&
               link.name.View() == name;
      });
}

// REQUIRES: the link's directory and name are set, and its owner is known. The id becomes the head
// of the directory's chain: linking B where A is the head gives B.next = A and A.previous = B.
void WatchRegistry::_LinkName(uint32 id, dev_t device) {
  fByName.Insert(id, [this](uint32 other) { return _NameHashOf(other); });
  WatchedName& link = _Name(id);
  auto [head, made] = fDirectoryNames.try_emplace(
      node_ref(device, link.directory), id);
  link.previous = IdTable::kNone;
  link.next = made ? IdTable::kNone : head->second;
  if (!made) {
    _Name(head->second).previous = id;
    head->second = id;
  }
}

// A link without a previous one is the head. With B before A, unlinking B makes A the head;
// unlinking A then erases the directory's entry, so no entry is left for a directory without
// names.
void WatchRegistry::_UnlinkName(uint32 id, dev_t device) {
  fByName.Erase(id, [this](uint32 other) { return _NameHashOf(other); });
  WatchedName& link = _Name(id);
  if (link.next != IdTable::kNone)
    _Name(link.next).previous = link.previous;
  if (link.previous != IdTable::kNone) {
    _Name(link.previous).next = link.next;
  } else {
    auto head = fDirectoryNames.find(node_ref(device, link.directory));
    if (link.next != IdTable::kNone)
      head->second = link.next;
    else
      fDirectoryNames.erase(head);
  }
  link.previous = IdTable::kNone;
  link.next = IdTable::kNone;
}

// Looking at the record's own place is enough, as RemoveName() refills it from the extra names.
bool WatchRegistry::_HasNames(const WatchedNode* node) const {
  return node->name.directory != kUnknownNode;
}

void WatchRegistry::_ForgetNames(WatchedNode* node) {
  // Extra names go first; starting with the record's own would move an extra into its place each
  // time. The name is passed as a copy because RemoveName() clears the link it came from.
  while (node->moreNames) {
    const WatchedName& link = fExtraNames[_FirstExtraName(node)].link;
    RemoveName(node_ref(node->ref.device, link.directory),
               std::string(link.name.View()));
  }
  if (node->name.directory != kUnknownNode) {
    RemoveName(node_ref(node->ref.device, node->name.directory),
               std::string(node->name.name.View()));
  }
}

// Owners left nameless are listed for Collect(), not freed, so the pointers in the copied list
// stay valid throughout the loop.
void WatchRegistry::_ForgetEndedNamesIn(const node_ref& directory) {
  for (const auto& [name, owner] : NamesIn(directory)) {
    if (owner->state == WatchedNode::kEnded)
      RemoveName(directory, name);
  }
}

void WatchRegistry::_DoomIfNameless(WatchedNode* node) {
  if (!_HasNames(node))
    fDoomed.push_back(node->index);
}

}  // namespace platform
