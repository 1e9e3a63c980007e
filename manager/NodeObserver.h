// Told of every change of what the server would answer from a cached node,
// so that a copy of the answers kept elsewhere (shared memory) stays true.
#ifndef MANAGER_NODE_OBSERVER_H
#define MANAGER_NODE_OBSERVER_H

#include "manager/NodeManager.h"

class Directory;
class Entry;
class Node;

// Called with the node manager's lock held, inside the change, before any
// answer can show the change: an observer's copy is never older than the
// cache for a reader who asks after the change. An observer must not call
// back into anything that may free cache objects.
class NodeObserver {
 public:
  virtual ~NodeObserver() = default;

  // The node's primary entry changed, or its record became fresh or stale.
  virtual void NodeChanged(Node* node)
      REQUIRES(NodeManager::GetDefault()) = 0;
  // A name joined the directory's list (`joined`), or, with nullptr, the
  // directory became complete or incomplete, or was listed.
  virtual void DirectoryChanged(Directory* directory, Entry* joined)
      REQUIRES(NodeManager::GetDefault()) = 0;
  // The node is being destroyed; the last call about it.
  virtual void NodeDeleted(Node* node)
      REQUIRES(NodeManager::GetDefault()) = 0;
};

#endif  // MANAGER_NODE_OBSERVER_H
