// Test support for the cache above the platform layer: a fresh directory
// tree on the real file system, the one-time initialisation of the node
// manager, and bounded waits for the monitoring processor.
#ifndef MANAGER_MANAGER_TEST_SUPPORT_H
#define MANAGER_MANAGER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/FileSystem.h"
#include "resolver/PathResolver.h"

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

// Polls `condition` with the node manager locked, for at most `limit`.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      BAutolock locker(NodeManager::GetDefault());
      if (condition())
        return true;
    }
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether `entry` is in the list of `directory`.
inline bool IsListed(Directory* directory, Entry* entry) {
  for (Entry* e = directory->GetFirstEntry(); e != NULL;
       e = directory->GetNextEntry(e)) {
    if (e == entry)
      return true;
  }
  return false;
}

inline int CountListed(Directory* directory) {
  int count = 0;
  for (Entry* e = directory->GetFirstEntry(); e != NULL;
       e = directory->GetNextEntry(e)) {
    count++;
  }
  return count;
}

// The directory of this test process under $TMPDIR (or /tmp), made on first
// use and removed with everything in it when the process ends. Trees stay
// until then, so that no inode of a cached node is freed and reused by a
// later test while notifications about it may still be queued.
class ProcessDirectory {
 public:
  static const std::string& Path() {
    static ProcessDirectory sDirectory;
    return sDirectory.fPath;
  }

 private:
  ProcessDirectory() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != NULL && base[0] != '\0'
                                          ? base : "/tmp") +
                          "/ostrevel-test-XXXXXX";
    if (mkdtemp(pattern.data()) != NULL)
      fPath = fs::canonical(pattern).string();
  }
  ~ProcessDirectory() {
    std::error_code error;
    if (!fPath.empty())
      fs::remove_all(fPath, error);
  }

  std::string fPath;
};

// A fresh directory for one test inside the process's directory. Its path
// is canonical, so that it equals the paths the cache builds.
class ScratchTree {
 public:
  ScratchTree() {
    const std::string& base = ProcessDirectory::Path();
    if (base.empty())
      return;
    std::string pattern = base + "/tree-XXXXXX";
    if (mkdtemp(pattern.data()) != NULL)
      fRoot = pattern;
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  bool IsValid() const { return !fRoot.empty(); }
  const std::string& Root() const { return fRoot; }
  std::string Path(const std::string& relative) const {
    return relative.empty() ? fRoot : fRoot + "/" + relative;
  }

  void MakeDirectory(const std::string& relative) const {
    fs::create_directories(Path(relative));
  }
  void MakeFile(const std::string& relative,
                const std::string& contents = "") const {
    std::ofstream(Path(relative)) << contents;
  }
  // A link at `relative` whose target is `target`, as given.
  void MakeLink(const std::string& target, const std::string& relative) const {
    fs::create_symlink(target, Path(relative));
  }
  void MakeHardLink(const std::string& existing,
                    const std::string& relative) const {
    fs::create_hard_link(Path(existing), Path(relative));
  }
  void Rename(const std::string& from, const std::string& to) const {
    fs::rename(Path(from), Path(to));
  }
  void Remove(const std::string& relative) const {
    fs::remove_all(Path(relative));
  }

 private:
  std::string fRoot;
};

// Resolves `path` without following a final link. REQUIRES: the node
// manager's lock.
inline Entry* Find(const std::string& path, bool traverse = false) {
  PathResolver resolver;
  Entry* entry = NULL;
  if (resolver.FindEntry(path.c_str(), traverse, &entry) != B_OK)
    return NULL;
  return entry;
}

inline Node* FindNode(const std::string& path, bool traverse = false) {
  Entry* entry = Find(path, traverse);
  return entry != NULL ? entry->GetNode() : NULL;
}

// Waits until the monitoring processor has applied every notification that
// the kernel gave before this call: a change of a watched marker node is
// queued after them, and notifications are applied in order. REQUIRES: the
// node manager's lock is not held.
inline bool Sync() {
  static int sRound = 0;
  std::string marker = ProcessDirectory::Path() + "/sync-marker";
  if (!fs::exists(marker))
    std::ofstream(marker) << "";
  node_ref ref = RefOf(marker);
  {
    BAutolock locker(NodeManager::GetDefault());
    Node* node = FindNode(marker);
    platform::stat st;
    if (node == NULL || node->GetStat(&st) != B_OK)
      return false;
  }
  fs::permissions(marker, ++sRound % 2 == 0
                              ? fs::perms::owner_read | fs::perms::owner_write
                              : fs::perms::owner_all);
  return WaitUntil([&] {
    Node* node = NodeManager::GetDefault()->GetNode(ref);
    return node != NULL && !node->IsStatValid();
  });
}

}  // namespace manager_test

#endif  // MANAGER_MANAGER_TEST_SUPPORT_H
