// Test support for the cache above the platform layer: the one-time
// initialisation of the node manager, lookups, and bounded waits for the
// monitoring processor.
#ifndef MANAGER_MANAGER_TEST_SUPPORT_H
#define MANAGER_MANAGER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/FileSystem.h"
#include "resolver/PathResolver.h"
#include "testsupport/Polling.h"
#include "testsupport/ScratchTree.h"

namespace manager_test {

namespace fs = std::filesystem;

// Initialises the node manager once for the whole test process.
inline void InitManagerOnce() {
  static status_t status = NodeManager::GetDefault()->Init();
  ASSERT_EQ(B_OK, status);
}

// The node_ref of `path` (final link not followed), as the cache keys it.
inline node_ref RefOf(const std::string& path) {
  platform::stat st;
  if (platform::lstat(path.c_str(), &st) < 0)
    return node_ref();
  return node_ref(st.st_dev, st.st_ino);
}

// The key of the entry `name` in the directory at `directory`.
inline entry_ref EntryRefOf(const std::string& directory, const char* name) {
  node_ref dir = RefOf(directory);
  return entry_ref(dir.device, dir.node, name);
}

// Polls `condition` with the node manager locked, for at most `limit`. A
// condition that reads the cache says so, REQUIRES(NodeManager::GetDefault()),
// for the analysis to check it under this lock.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds limit = testsupport::kPatience) {
  return testsupport::eventually(
      [&] {
        BAutolock locker(NodeManager::GetDefault());
        return condition();
      },
      limit, std::chrono::milliseconds(5));
}

// Whether `entry` is in the list of `directory`.
inline bool IsListed(Directory* directory, Entry* entry) {
  for (Entry* e = directory->GetFirstEntry(); e != nullptr;
       e = directory->GetNextEntry(e)) {
    if (e == entry)
      return true;
  }
  return false;
}

inline int CountListed(Directory* directory) {
  int count = 0;
  for (Entry* e = directory->GetFirstEntry(); e != nullptr;
       e = directory->GetNextEntry(e)) {
    count++;
  }
  return count;
}

// The trees of these tests are testsupport::ScratchTree trees kept until
// the process exits (ScratchTree::kUntilExit), so that no inode number of a
// cached node is given to a later test's node while notifications about it
// may still be queued.
using testsupport::ScratchTree;

// Resolves `path` without following a final link.
inline Entry* Find(const std::string& path, bool traverse = false)
    REQUIRES(NodeManager::GetDefault()) {
  PathResolver resolver;
  Entry* entry = nullptr;
  if (resolver.FindEntry(path.c_str(), traverse, &entry) != B_OK)
    return nullptr;
  return entry;
}

inline Node* FindNode(const std::string& path, bool traverse = false)
    REQUIRES(NodeManager::GetDefault()) {
  Entry* entry = Find(path, traverse);
  return entry != nullptr ? entry->GetNode() : nullptr;
}

// Waits until the monitoring processor has applied every notification that
// the kernel gave before this call: a change of a watched marker node is
// queued after them, and notifications are applied in order.
inline bool Sync() EXCLUDES(NodeManager::GetDefault()) {
  static ScratchTree sMarkers(ScratchTree::kUntilExit);
  static int sRound = 0;
  std::string marker = sMarkers.Path("sync-marker");
  if (!fs::exists(marker))
    std::ofstream(marker) << "";
  node_ref ref = RefOf(marker);
  {
    BAutolock locker(NodeManager::GetDefault());
    Node* node = FindNode(marker);
    platform::stat st;
    if (node == nullptr || node->GetStat(&st) != B_OK)
      return false;
  }
  fs::permissions(marker, ++sRound % 2 == 0
                              ? fs::perms::owner_read | fs::perms::owner_write
                              : fs::perms::owner_all);
  return WaitUntil([&]() REQUIRES(NodeManager::GetDefault()) {
    Node* node = NodeManager::GetDefault()->GetNode(ref);
    return node != nullptr && !node->IsStatValid();
  });
}

}  // namespace manager_test

#endif  // MANAGER_MANAGER_TEST_SUPPORT_H
