#ifndef PLATFORM_BASE_NODE_REF_H
#define PLATFORM_BASE_NODE_REF_H

#include "platform/base/FileSystem.h"

// Identifies a node: its device and inode.
struct node_ref {
  node_ref() : device(-1), node(-1) {}
  node_ref(platform::dev_t dev, platform::ino_t ino) : device(dev), node(ino) {}

  bool operator==(const node_ref& other) const {
    return device == other.device && node == other.node;
  }
  bool operator!=(const node_ref& other) const { return !(*this == other); }

  platform::dev_t device;
  platform::ino_t node;
};

// The hash of a node's identity, the one every table keyed by node_ref
// uses. Its values are fixed: all arithmetic wraps modulo 2^32. A table
// that probes linearly spreads it further (platform::mix_hash).
inline uint32 node_ref_hash(platform::dev_t device, platform::ino_t node) {
  uint64 inode = static_cast<uint64>(node);
  uint32 h = static_cast<uint32>(device);
  h = 17 * h + static_cast<uint32>(inode);
  h = 17 * h + static_cast<uint32>(inode >> 32);
  return h;
}

struct NodeRefHash {
  size_t operator()(const node_ref& ref) const {
    return node_ref_hash(ref.device, ref.node);
  }
};

#endif  // PLATFORM_BASE_NODE_REF_H
