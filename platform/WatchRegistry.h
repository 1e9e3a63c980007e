// Internal to the platform layer: the nodes this process watches, the
// handlers that watch each, and the names under which each is known.
// Not locked: its owner serialises every use.
#ifndef PLATFORM_WATCH_REGISTRY_H
#define PLATFORM_WATCH_REGISTRY_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/NodeDescriptor.h"
#include "platform/NodeRef.h"
#include "platform/SupportDefs.h"

class BHandler;
class BLooper;

namespace platform {

// The inode of a node whose identity the layer does not know.
constexpr ino_t kUnknownNode = -1;

struct NodeRefHasher {
  size_t operator()(const node_ref& ref) const {
    return std::hash<int64>()(ref.node) * 31 + static_cast<uint32>(ref.device);
  }
};

// One handler's watch of a node. `serial` orders watches by the time they
// were made.
struct WatchListener {
  BHandler* handler;
  BLooper* target;  // where its messages are posted
  uint32 flags;
  uint64 serial;
};

// An entry that names a watched node: `name` in the directory with inode
// `directory`, on the node's own device.
struct WatchedName {
  ino_t directory;
  std::string name;
};

struct WatchedNode {
  node_ref ref;
  // Pins the node (its inode cannot be freed or reused while watched) and
  // names it for fstatat, readlink of /proc/self/fd and the watch itself.
  NodeDescriptor descriptor;
  int watch = -1;  // inotify watch descriptor
  bool isDirectory = false;
  std::vector<WatchListener> listeners;
  std::vector<WatchedName> names;
};

class WatchRegistry {
 public:
  typedef std::unordered_map<std::string, ino_t> NameMap;

  WatchedNode* Find(const node_ref& ref) const;
  WatchedNode* FindByWatch(int watch) const;
  size_t Count() const { return fNodes.size(); }
  std::vector<WatchedNode*> Nodes() const;

  // REQUIRES: no node with the same node_ref or watch is registered.
  WatchedNode* Add(std::unique_ptr<WatchedNode> node);
  // Unregisters the node and forgets its names; the caller gets it back.
  std::unique_ptr<WatchedNode> Remove(WatchedNode* node);

  // The serial that the next listener gets.
  uint64 NextSerial() const { return fNextSerial; }
  uint64 TakeSerial() { return fNextSerial++; }

  // The inode of the watched node known as `name` in `directory`, or
  // kUnknownNode.
  ino_t NodeNamed(const node_ref& directory, const std::string& name) const;
  // Records that `node` is known as `name` in `directory` (on the node's
  // device); a node that was known under that name loses it.
  void AddName(WatchedNode* node, ino_t directory, const std::string& name);
  // Forgets the name; returns the watched node that had it, or NULL.
  WatchedNode* RemoveName(const node_ref& directory, const std::string& name);
  // The known names in `directory` (name to inode), or NULL when none.
  const NameMap* NamesIn(const node_ref& directory) const;

 private:
  std::unordered_map<node_ref, std::unique_ptr<WatchedNode>, NodeRefHasher>
      fNodes;
  std::unordered_map<int, WatchedNode*> fByWatch;
  // Directory -> the names of watched nodes in it.
  std::unordered_map<node_ref, NameMap, NodeRefHasher> fNames;
  uint64 fNextSerial = 1;
};

}  // namespace platform

#endif  // PLATFORM_WATCH_REGISTRY_H
