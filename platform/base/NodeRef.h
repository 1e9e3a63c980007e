/*
 * A plain value pair for telling files apart, compared on both fields together; a
 * default-constructed one holds -1 in each, so two of those compare equal.
 */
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

#endif  // PLATFORM_BASE_NODE_REF_H
