/*
 * Keeps three indexes of the watched nodes in step: fNodes owns each node under its node_ref,
 * fByWatch finds the same object by its inotify watch, and fNames maps a directory to its known
 * names and their inodes. Each name is held twice, in fNames and in the node's own list, so
 * AddName, RemoveName and Remove update both sides.
 */
#include "platform/WatchRegistry.h"

#include <algorithm>

namespace platform {

WatchedNode* WatchRegistry::Find(const node_ref& ref) const {
  auto found = fNodes.find(ref);
  return found != fNodes.end() ? found->second.get() : NULL;
}

WatchedNode* WatchRegistry::FindByWatch(int watch) const {
  auto found = fByWatch.find(watch);
  return found != fByWatch.end() ? found->second : NULL;
}

std::vector<WatchedNode*> WatchRegistry::Nodes() const {
  std::vector<WatchedNode*> nodes;
  nodes.reserve(fNodes.size());
  for (const auto& entry : fNodes)
    nodes.push_back(entry.second.get());
  return nodes;
}

WatchedNode* WatchRegistry::Add(std::unique_ptr<WatchedNode> node) {
  // Taken before the move below, which leaves `node` empty.
  WatchedNode* added = node.get();
  fByWatch[added->watch] = added;
  fNodes[added->ref] = std::move(node);
  return added;
}

std::unique_ptr<WatchedNode> WatchRegistry::Remove(WatchedNode* node) {
  auto found = fNodes.find(node->ref);
  if (found == fNodes.end())
    return NULL;
  std::unique_ptr<WatchedNode> removed = std::move(found->second);
  fNodes.erase(found);
  // `removed` still owns the node here, so its watch and names can be read after the erase.
  fByWatch.erase(removed->watch);
  for (const WatchedName& known : removed->names) {
    auto directory = fNames.find(node_ref(removed->ref.device, known.directory));
    if (directory == fNames.end())
      continue;
    auto name = directory->second.find(known.name);
    // The entry goes only while it still leads to this inode; a name that now belongs to another
    // node stays.
    if (name != directory->second.end() && name->second == removed->ref.node)
      directory->second.erase(name);
    // An empty map is dropped so that NamesIn returns NULL for a directory without names.
    if (directory->second.empty())
      fNames.erase(directory);
  }
  removed->names.clear();
  return removed;
}

ino_t WatchRegistry::NodeNamed(const node_ref& directory,
                               const std::string& name) const {
  auto found = fNames.find(directory);
  if (found == fNames.end())
    return kUnknownNode;
  auto entry = found->second.find(name);
  return entry != found->second.end() ? entry->second : kUnknownNode;
}

void WatchRegistry::AddName(WatchedNode* node, ino_t directory,
                            const std::string& name) {
  node_ref directoryRef(node->ref.device, directory);
  ino_t previous = NodeNamed(directoryRef, name);
  if (previous == node->ref.node)
    return;
  // Overwriting the map entry alone would leave the name in the old holder's list. If "a" led to
  // inode 7 and now names inode 9, node 7 loses "a" before node 9 gains it.
  if (previous != kUnknownNode)
    RemoveName(directoryRef, name);
  fNames[directoryRef][name] = node->ref.node;
  node->names.push_back(WatchedName{directory, name});
}

WatchedNode* WatchRegistry::RemoveName(const node_ref& directory,
                                       const std::string& name) {
  auto found = fNames.find(directory);
  if (found == fNames.end())
    return NULL;
  auto entry = found->second.find(name);
  if (entry == found->second.end())
    return NULL;
  // The inode must be read before the entry is erased. Names lie on their node's device, so the
  // directory's device completes the ref.
  WatchedNode* node = Find(node_ref(directory.device, entry->second));
  found->second.erase(entry);
  if (found->second.empty())
    fNames.erase(found);
  if (node != NULL) {
    auto known = std::find_if(
        node->names.begin(), node->names.end(), [&](const WatchedName& n) {
          return n.directory == directory.node && n.name == name;
        });
    if (known != node->names.end())
      node->names.erase(known);
  }
  return node;
}

const WatchRegistry::NameMap* WatchRegistry::NamesIn(
    const node_ref& directory) const {
  // The pointer leads into fNames, so removing the directory's last name invalidates it.
  auto found = fNames.find(directory);
  return found != fNames.end() ? &found->second : NULL;
}

}  // namespace platform
