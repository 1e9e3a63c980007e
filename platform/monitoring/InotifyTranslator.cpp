#include "platform/monitoring/InotifyTranslator.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "platform/base/PathNames.h"
#include "platform/base/ProcFdPath.h"
#include "platform/monitoring/NodeMonitoring.h"

namespace platform {

namespace {

// The one encoding of a change's fields, as NodeMonitoring.h lists them:
// a move has two directories, and the name it left when that is known; a
// stat change neither directory nor name.
BMessage change_message(int32 opcode, dev_t device, ino_t directory,
                        ino_t toDirectory, ino_t node, const char* name,
                        const std::string& fromName = std::string()) {
  BMessage message(B_NODE_MONITOR);
  message.AddInt32("opcode", opcode);
  message.AddInt32("device", device);
  if (opcode == B_ENTRY_MOVED) {
    message.AddInt64("from directory", directory);
    message.AddInt64("to directory", toDirectory);
    if (!fromName.empty())
      message.AddString("from name", fromName.c_str());
  } else if (opcode != B_STAT_CHANGED) {
    message.AddInt64("directory", directory);
  }
  message.AddInt64("node", node);
  if (opcode != B_STAT_CHANGED)
    message.AddString("name", name);
  return message;
}

BMessage entry_message(int32 opcode, dev_t device, ino_t directory,
                       ino_t node, const std::string& name) {
  return change_message(opcode, device, directory, -1, node, name.c_str());
}

BMessage moved_message(dev_t device, ino_t fromDirectory,
                       const std::string& fromName, ino_t toDirectory,
                       ino_t node, const std::string& name) {
  return change_message(B_ENTRY_MOVED, device, fromDirectory, toDirectory,
                        node, name.c_str(), fromName);
}

bool is_overflow(const InotifyEvent& event) {
  return event.watch < 0 && (event.mask & IN_Q_OVERFLOW) != 0;
}

}  // namespace

InotifyTranslator::InotifyTranslator(WatchRegistry& registry,
                                     NodeProber* prober)
    : fRegistry(registry), fProber(prober) {}

void InotifyTranslator::Append(InotifyEvent event) {
  fEvents.push_back(std::move(event));
}

bigtime_t InotifyTranslator::Deadline() const {
  bigtime_t deadline = fEvents.empty() ? -1
                                       : fEvents.front().time + kMoveAgeOut;
  if (fRescanAt >= 0 && (deadline < 0 || fRescanAt < deadline))
    deadline = fRescanAt;
  return deadline;
}

void InotifyTranslator::LoseEvents(bigtime_t now) {
  fEvents.clear();
  fRescanAt = now + kLostEventsRetry;
}

void InotifyTranslator::Translate(bigtime_t now, std::vector<Delivery>* out) {
  if (fRescanAt >= 0 && now >= fRescanAt) {
    fRescanAt = -1;
    _Rescan(out);
  }
  while (!fEvents.empty()) {
    const InotifyEvent& front = fEvents.front();
    if ((front.mask & IN_MOVED_FROM) != 0 && !front.name.empty()) {
      if (!_TranslateMovedFrom(now, out))
        return;
      continue;
    }
    InotifyEvent event = std::move(fEvents.front());
    fEvents.pop_front();
    _TranslateEvent(event, out);
  }
}

// The first half of a rename, at the front of the queue. Its second half,
// when the target directory is watched, comes with the same cookie; when
// the moved node is watched, its own IN_MOVE_SELF follows the halves. Any
// other event may come in between. Returns false to wait for more events.
bool InotifyTranslator::_TranslateMovedFrom(bigtime_t now,
                                            std::vector<Delivery>* out) {
  InotifyEvent from = fEvents.front();
  WatchedNode* directory = fRegistry.FindByWatch(from.watch);
  if (directory == nullptr) {
    fEvents.pop_front();
    return true;
  }

  WatchedNode* node = _LiveNodeNamed(directory, from.name);
  bool lost = false;
  bool movedSelf = false;
  for (auto it = fEvents.begin() + 1; it != fEvents.end(); ++it) {
    if (is_overflow(*it)) {
      lost = true;
      break;
    }
    if ((it->mask & IN_MOVED_TO) != 0 && it->cookie == from.cookie) {
      InotifyEvent to = std::move(*it);
      fEvents.erase(it);
      fEvents.pop_front();
      WatchedNode* target = fRegistry.FindByWatch(to.watch);
      if (target != nullptr)
        _Renamed(directory, from.name, target, to.name, out);
      else if (node != nullptr)
        _MovedOut(directory, from.name, node, out);
      else
        _Removed(directory, from.name, true, out);
      return true;
    }
    if (node != nullptr && node->watch >= 0 && it->watch == node->watch &&
        (it->mask & IN_MOVE_SELF) != 0) {
      movedSelf = true;
      break;
    }
  }
  if (!lost && !movedSelf && now < from.time + kMoveAgeOut)
    return false;

  // Moved to a place that is not watched. A watched directory tells where
  // it went; for any other node the name is simply gone.
  fEvents.pop_front();
  if (node != nullptr)
    _MovedOut(directory, from.name, node, out);
  else
    _Removed(directory, from.name, true, out);
  return true;
}

void InotifyTranslator::_TranslateEvent(const InotifyEvent& event,
                                        std::vector<Delivery>* out) {
  if (is_overflow(event)) {
    _Rescan(out);
    return;
  }
  WatchedNode* node = fRegistry.FindByWatch(event.watch);
  if (node == nullptr)
    return;  // a watch already ended
  if ((event.mask & IN_IGNORED) != 0) {
    // The kernel ended the watch: the node is gone (a file's last name was
    // removed; its name's removal in the directory is reported after
    // this), or its file system went away. The record stays for that
    // removal; the inode number is free for a new node.
    fRegistry.MarkEnded(node);
    return;
  }
  if (event.name.empty()) {
    if ((event.mask & (IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF)) != 0)
      _StatChanged(node, out);
    return;
  }
  // An event about an entry of a watched directory. A change of the entry's
  // node is reported through the node's own watch, when it has one, and
  // here for a file served by this watch.
  if ((event.mask & (IN_ATTRIB | IN_MODIFY)) != 0) {
    WatchedNode* child = _LiveNodeNamed(node, event.name);
    if (child == nullptr)
      fRegistry.CountMissedChange(node);
    else if (child->IsServedByDirectory())
      _StatChanged(child, out);
    return;
  }
  if ((event.mask & IN_CREATE) != 0)
    _Created(node, event.name, true, out);
  else if ((event.mask & IN_DELETE) != 0)
    _Deleted(node, event.name, out);
  else if ((event.mask & IN_MOVED_TO) != 0)
    _MovedIn(node, event.name, out);
}

void InotifyTranslator::_Created(WatchedNode* directory,
                                 const std::string& name, bool stat,
                                 std::vector<Delivery>* out) {
  // A name that is gone again by now is reported with an unknown node; its
  // removal follows.
  ino_t created = fProber->NodeAt(directory, name);
  if (created != kUnknownNode) {
    WatchedNode* node = _WatchedNodeAt(directory, name, created);
    _Replaced(directory, name, created, out);
    if (node != nullptr && node->IsServedByDirectory() &&
        fRegistry.HasNames(node) &&
        fRegistry.NodeNamed(directory->ref, name) != node) {
      // A hard link of a served file: its link count changed, which only
      // an own watch would tell, and changes made through the new name may
      // reach only the inode's watch from now on.
      _StatChanged(node, out);
      _GiveOwnWatch(directory, name, node);
    }
    if (node != nullptr)
      fRegistry.AddName(node, directory->ref.node, name);
  }
  _Send(entry_message(B_ENTRY_CREATED, directory->ref.device,
                      directory->ref.node, created, name),
        {{directory, B_WATCH_DIRECTORY}}, out);
  if (stat)
    _StatChanged(directory, out);
}

void InotifyTranslator::_Removed(WatchedNode* directory,
                                 const std::string& name, bool stat,
                                 std::vector<Delivery>* out) {
  WatchedNode* node = fRegistry.RemoveName(directory->ref, name);
  ino_t removed = node != nullptr ? node->ref.node : kUnknownNode;
  _Send(entry_message(B_ENTRY_REMOVED, directory->ref.device,
                      directory->ref.node, removed, name),
        {{directory, B_WATCH_DIRECTORY}, {node, B_WATCH_NAME}}, out);
  if (stat)
    _StatChanged(directory, out);
}

// A name of a served file goes with the file's last link: no watch of the
// file tells of its link count, so the stat change comes first, as an own
// watch would give it, and the record goes once it has no names left.
void InotifyTranslator::_Deleted(WatchedNode* directory,
                                 const std::string& name,
                                 std::vector<Delivery>* out) {
  WatchedNode* named = fRegistry.NodeNamed(directory->ref, name);
  bool served = named != nullptr && named->IsServedByDirectory() &&
                named->state != WatchedNode::kEnded;
  if (served)
    _StatChanged(named, out);
  _Removed(directory, name, true, out);
  if (served && !fRegistry.HasNames(named))
    fRegistry.MarkEnded(named);
}

void InotifyTranslator::_Renamed(WatchedNode* from,
                                 const std::string& fromName,
                                 WatchedNode* to, const std::string& toName,
                                 std::vector<Delivery>* out) {
  dev_t device = from->ref.device;
  WatchedNode* node = _LiveNodeNamed(from, fromName);
  bool known = node != nullptr;
  ino_t moved = known ? node->ref.node : fProber->NodeAt(to, toName);
  if (!known && moved != kUnknownNode)
    node = _WatchedNodeAt(to, toName, moved);

  // When the old name was not known as a watched node's, the node comes
  // from the new name as it is now, which may be a later node than the one
  // moved, or none. A listener that holds the old name for some node could
  // then not tell that it left: its removal goes first, with no node, for
  // the listener to check against the file system. The move itself is
  // still told, since it may have replaced what the new name stood for.
  if (!known) {
    fRegistry.RemoveName(from->ref, fromName);
    _Send(entry_message(B_ENTRY_REMOVED, device, from->ref.node, kUnknownNode,
                        fromName),
          {{from, B_WATCH_DIRECTORY}}, out);
  }

  WatchedNode* replaced = _Replaced(to, toName, moved, out);
  fRegistry.RemoveName(from->ref, fromName);
  if (node != nullptr)
    fRegistry.AddName(node, to->ref.node, toName);
  _Send(moved_message(device, from->ref.node, fromName, to->ref.node, moved,
                      toName),
        {{from, B_WATCH_DIRECTORY},
         {to, B_WATCH_DIRECTORY},
         {node, B_WATCH_NAME}},
        out);
  _StatChanged(from, out);
  if (to != from)
    _StatChanged(to, out);
  _ServedNodeChanged(replaced, out);
  _ServedNodeChanged(node, out);
}

void InotifyTranslator::_MovedOut(WatchedNode* from,
                                  const std::string& fromName,
                                  WatchedNode* node,
                                  std::vector<Delivery>* out) {
  // A directory's descriptor tells where it went. Other nodes keep no
  // descriptor, so their new place is unknown: for the watched directories
  // the name is gone, and that is a removal of the node's name.
  ino_t toDirectory;
  std::string toName;
  if (!node->IsDirectory() || !fProber->PlaceOf(node, &toDirectory, &toName)) {
    _Removed(from, fromName, true, out);
    // A served file out of sight keeps its record, without names, so that
    // it is known again if it comes back into a watched directory.
    if (node->IsServedByDirectory())
      _StatChanged(node, out);
    return;
  }
  dev_t device = from->ref.device;
  fRegistry.RemoveName(from->ref, fromName);
  fRegistry.AddName(node, toDirectory, toName);
  WatchedNode* to = fRegistry.Find(node_ref(device, toDirectory));
  _Send(moved_message(device, from->ref.node, fromName, toDirectory,
                      node->ref.node, toName),
        {{from, B_WATCH_DIRECTORY},
         {to, B_WATCH_DIRECTORY},
         {node, B_WATCH_NAME}},
        out);
  _StatChanged(from, out);
  if (to != nullptr && to != from)
    _StatChanged(to, out);
}

void InotifyTranslator::_MovedIn(WatchedNode* to, const std::string& toName,
                                 std::vector<Delivery>* out) {
  dev_t device = to->ref.device;
  ino_t moved = fProber->NodeAt(to, toName);
  WatchedNode* node =
      moved != kUnknownNode ? _WatchedNodeAt(to, toName, moved) : nullptr;
  // A watched node that left a watched directory and came back before its
  // first move was translated: that move was reported with the place the
  // node has now.
  if (node != nullptr && fRegistry.NodeNamed(to->ref, toName) == node) {
    _StatChanged(to, out);
    _ServedNodeChanged(node, out);
    return;
  }
  // A watched node came from the one of its names that lies in a directory
  // nobody watches; of any other node the origin is unknown.
  ino_t fromDirectory = kUnknownNode;
  std::string fromName;
  if (node != nullptr) {
    for (const auto& [directory, name] : fRegistry.NamesOf(node)) {
      if (!_IsWatchedDirectory(node_ref(device, directory))) {
        fromDirectory = directory;
        fromName = name;
        fRegistry.RemoveName(node_ref(device, directory), name);
        break;
      }
    }
  }
  WatchedNode* replaced =
      moved != kUnknownNode ? _Replaced(to, toName, moved, out) : nullptr;
  if (node != nullptr)
    fRegistry.AddName(node, to->ref.node, toName);
  _Send(moved_message(device, fromDirectory, fromName, to->ref.node, moved,
                      toName),
        {{to, B_WATCH_DIRECTORY}, {node, B_WATCH_NAME}}, out);
  _StatChanged(to, out);
  _ServedNodeChanged(replaced, out);
  _ServedNodeChanged(node, out);
}

void InotifyTranslator::_ServedNodeChanged(WatchedNode* node,
                                           std::vector<Delivery>* out) {
  if (node == nullptr || !node->IsServedByDirectory() ||
      node->state == WatchedNode::kEnded) {
    return;
  }
  _StatChanged(node, out);
  // A served file has one link: left without a name, it is gone.
  if (!fRegistry.HasNames(node))
    fRegistry.MarkEnded(node);
}

// The served file got a second name in `directory`, as `name`: a change
// made through a name in a directory nobody watches would reach only the
// inode's own watch, so it gets one now, opened through the directory's
// descriptor and checked to be the node. Without one (the host's limit),
// it stays served, and such changes go unseen.
void InotifyTranslator::_GiveOwnWatch(WatchedNode* directory,
                                      const std::string& name,
                                      WatchedNode* node) {
  int watch = fProber->WatchOf(directory, name, node->ref);
  if (watch >= 0 && fRegistry.FindByWatch(watch) == nullptr)
    fRegistry.SetWatch(node, watch);
}

// `name` in `directory` now stands for `newNode`. A watched node that it
// stood for before loses the name; inotify reports no removal for it, so
// only the node's own name listeners hear of it here. The node's link
// count change arrives through its own watch (of a served node, the caller
// tells it). A record whose node is gone stands for another node even when
// the new node has its inode number. Returns the record that lost the
// name, or nullptr.
WatchedNode* InotifyTranslator::_Replaced(WatchedNode* directory,
                                          const std::string& name,
                                          ino_t newNode,
                                          std::vector<Delivery>* out) {
  WatchedNode* previous = fRegistry.NodeNamed(directory->ref, name);
  if (previous == nullptr ||
      (previous->IsLive() && previous->ref.node == newNode)) {
    return nullptr;
  }
  fRegistry.RemoveName(directory->ref, name);
  _Send(entry_message(B_ENTRY_REMOVED, directory->ref.device,
                      directory->ref.node, previous->ref.node, name),
        {{previous, B_WATCH_NAME}}, out);
  return previous;
}

// Events were lost. Every watched directory is compared with what the
// registry knows of it: names of watched nodes that are gone are removed,
// names that are not known are reported as created, and every watched node
// gets a stat change. A listener that applies these converges on the file
// system's state.
void InotifyTranslator::_Rescan(std::vector<Delivery>* out) {
  fRescans++;
  struct Unknown {
    node_ref directory;
    std::string name;
  };
  std::vector<Unknown> unknown;
  std::vector<WatchedNode*> nodes = fRegistry.Nodes();
  for (WatchedNode* directory : nodes) {
    if (!directory->IsLive() || !directory->IsDirectory())
      continue;
    std::vector<std::string> names;
    bool gone;
    if (!fProber->Names(directory, &names, &gone) && !gone)
      continue;
    std::unordered_set<std::string> present(names.begin(), names.end());
    for (const auto& [name, owner] : fRegistry.NamesIn(directory->ref)) {
      if (present.count(name) == 0 || !owner->IsLive() ||
          fProber->NodeAt(directory, name) != owner->ref.node ||
          _SupersedeIfOutlived(directory, name, owner)) {
        _Removed(directory, name, false, out);
      }
    }
    std::unordered_set<std::string> known;
    for (const auto& [name, owner] : fRegistry.NamesIn(directory->ref))
      known.insert(name);
    for (const std::string& name : names) {
      if (known.count(name) == 0)
        unknown.push_back(Unknown{directory->ref, name});
    }
  }
  for (const Unknown& entry : unknown) {
    if (WatchedNode* directory = fRegistry.Find(entry.directory))
      _Created(directory, entry.name, false, out);
  }
  for (WatchedNode* node : fRegistry.Nodes()) {
    if (!node->IsLive())
      continue;
    BMessage message = change_message(B_STAT_CHANGED, node->ref.device, -1, -1,
                                      node->ref.node, nullptr);
    message.AddInt32(kRescannedField, 1);
    _Send(message, {{node, B_WATCH_STAT}}, out);
  }
}

// The live record of `node`, which `name` in `directory` led to. A record
// that does not know the node by that name yet is checked: its node may be
// gone and `node` a new one with its inode number.
WatchedNode* InotifyTranslator::_WatchedNodeAt(WatchedNode* directory,
                                               const std::string& name,
                                               ino_t node) {
  WatchedNode* watched = fRegistry.Find(node_ref(directory->ref.device, node));
  if (watched == nullptr || fRegistry.NodeNamed(directory->ref, name) == watched)
    return watched;
  return _SupersedeIfOutlived(directory, name, watched) ? nullptr : watched;
}

// True when the live record's node, not a directory, is shown to be gone:
// `name` in `directory` leads to a node with the record's identity, and the
// kernel gives that node a watch other than the record's (an added mask
// gives an inode's own watch back). The record is superseded then, and
// the watch made by asking is removed again: nobody watches the new node.
// A directory's descriptor pins its inode, so its record cannot outlive it.
bool InotifyTranslator::_SupersedeIfOutlived(WatchedNode* directory,
                                             const std::string& name,
                                             WatchedNode* node) {
  // A served file has no watch to ask with: the kind of node, which its
  // listeners compare, is what tells it from a new one.
  if (node->IsDirectory() || node->IsServedByDirectory())
    return false;
  int watch = fProber->WatchOf(directory, name, node->ref);
  if (watch < 0 || watch == node->watch)
    return false;
  if (fRegistry.FindByWatch(watch) == nullptr)
    fProber->EndWatch(watch);
  fRegistry.Supersede(node);
  return true;
}

// The live record known as `name` in `directory`. The name of a record
// whose node is gone stands for no node any more.
WatchedNode* InotifyTranslator::_LiveNodeNamed(WatchedNode* directory,
                                               const std::string& name) const {
  WatchedNode* node = fRegistry.NodeNamed(directory->ref, name);
  return node != nullptr && node->IsLive() ? node : nullptr;
}

bool InotifyTranslator::_IsWatchedDirectory(const node_ref& ref) const {
  WatchedNode* node = fRegistry.Find(ref);
  return node != nullptr && node->IsDirectory();
}

void InotifyTranslator::_StatChanged(WatchedNode* node,
                                     std::vector<Delivery>* out) {
  _Send(change_message(B_STAT_CHANGED, node->ref.device, -1, -1,
                       node->ref.node, nullptr),
        {{node, B_WATCH_STAT}}, out);
}

// One copy of the message for each listener of the audience that asked for
// the audience's flag; a handler that is in the audience twice gets one.
void InotifyTranslator::_Send(const BMessage& message,
                              std::initializer_list<Audience> audience,
                              std::vector<Delivery>* out) {
  size_t first = out->size();
  for (const Audience& member : audience) {
    if (member.node == nullptr)
      continue;
    fRegistry.ForEachListener(member.node, [&](const WatchListener& listener) {
      if ((listener.flags & member.flag) == 0)
        return;
      bool sent = std::any_of(out->begin() + first, out->end(),
                              [&](const Delivery& delivery) {
                                return delivery.handler == listener.handler &&
                                       delivery.target == listener.target;
                              });
      if (sent)
        return;
      out->push_back(Delivery{listener.handler, listener.target,
                              member.node->ref, fRegistry.NextSerial(),
                              new BMessage(message)});
    });
  }
}

}  // namespace platform
