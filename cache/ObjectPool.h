#ifndef CACHE_OBJECT_POOL_H
#define CACHE_OBJECT_POOL_H

#include <utility>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"

// A cache object that counts its release hook instead of handing itself to
// the node manager, so that a test's own objects never reach the manager's
// tables.
// A device number that no file system of the host has.
constexpr platform::dev_t kFakeDevice = -7;

// The record of a node that exists in no file system.
inline platform::full_stat fake_stat(platform::dev_t device,
                                     platform::ino_t node, uint32 type) {
  platform::full_stat st = {};
  st.st_dev_major = platform::device_major(device);
  st.st_dev_minor = platform::device_minor(device);
  st.st_ino = node;
  st.st_mode = type | 0644;
  st.st_nlink = 1;
  return st;
}

template <class Base>
class Held : public Base {
 public:
  using Base::Base;

  void Unreferenced() override { fUnreferencedCount++; }
  int32 UnreferencedCount() const { return fUnreferencedCount; }

 private:
  int32 fUnreferencedCount = 0;
};

typedef Held<Entry> HeldEntry;
typedef Held<Node> HeldNode;
typedef Held<Directory> HeldDirectory;
typedef Held<SymLink> HeldSymLink;

// Owns the objects a test makes and destroys them whatever their links:
// primary-entry links first, then node links, then nodes (a directory
// unlists its entries), then entries. REQUIRES: destroyed under the node
// manager's lock once the manager runs, since a node's destructor stops
// watching it.
class ObjectPool {
 public:
  ObjectPool() = default;
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  ~ObjectPool() {
    for (Node* node : fNodes)
      node->SetEntry(nullptr);
    for (Entry* entry : fEntries)
      entry->SetNode(nullptr);
    for (Node* node : fNodes)
      delete node;
    for (Entry* entry : fEntries)
      delete entry;
  }

  HeldEntry* MakeEntry(Directory* parent, const char* name) {
    HeldEntry* entry = new HeldEntry;
    entry->SetTo(parent, name);
    fEntries.push_back(entry);
    return entry;
  }

  template <class T>
  T* MakeNode(const platform::full_stat& st) {
    T* node = new T(st);
    fNodes.push_back(node);
    return node;
  }

 private:
  std::vector<Entry*> fEntries;
  std::vector<Node*> fNodes;
};

#endif  // CACHE_OBJECT_POOL_H
