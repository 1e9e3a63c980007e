// The memory spent per cached file: a tree of files with short names, every
// directory read completely, so that each file has its entry, its node, its
// slots in both tables and its watch. Measured as the growth of the heap in
// use across the caching, divided by the files. A second benchmark watches
// the same shape of tree without caching it, which gives the platform's own
// share (its watch records); the difference is the cache's.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "manager/NodeManager.h"
#include "monitor/NodeMonitor.h"
#include "platform/kit/Autolock.h"
#include "platform/base/Errors.h"
#include "platform/base/FileSystem.h"
#include "platform/kit/Looper.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "resolver/PathResolver.h"
#include "testsupport/ScratchTree.h"

namespace {

namespace fs = std::filesystem;

// `directories` directories of `files` files each, below a fresh
// directory; removed when the object goes.
class WideTree {
 public:
  WideTree(int directories, int files) {
    if (!fTree.IsValid())
      return;
    const std::string& root = fTree.Root();
    char name[16];
    for (int d = 0; d < directories; d++) {
      snprintf(name, sizeof(name), "d%04d", d);
      std::string directory = root + "/" + name;
      fs::create_directory(directory);
      fDirectories.push_back(directory);
      for (int f = 0; f < files; f++) {
        snprintf(name, sizeof(name), "file%05d", f);
        std::ofstream(directory + "/" + name);
        fFiles.push_back(directory + "/" + name);
      }
    }
  }
  bool IsValid() const { return fTree.IsValid(); }
  const std::vector<std::string>& Directories() const { return fDirectories; }
  const std::vector<std::string>& Files() const { return fFiles; }

 private:
  testsupport::ScratchTree fTree;
  std::vector<std::string> fDirectories;
  std::vector<std::string> fFiles;
};

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

// Reads the directory at `path` completely. B_OK when every name of it is
// cached; otherwise the error of the first name that is not.
status_t CacheDirectory(const std::string& path, int files)
    REQUIRES(NodeManager::GetDefault()) {
  Node* node = nullptr;
  status_t error = PathResolver().FindNode(path.c_str(), true, &node);
  if (error != B_OK)
    return error;
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr)
    return B_NOT_A_DIRECTORY;
  error = directory->ReadAllEntries();
  if (error != B_OK)
    return error;
  // ReadAllEntries drops the errors of single names; they are asked again.
  char name[16];
  for (int f = 0; f < files; f++) {
    snprintf(name, sizeof(name), "file%05d", f);
    node_ref ref = directory->GetNodeRef();
    if (NodeManager::GetDefault()->GetEntry(
            entry_ref(ref.device, ref.node, name)) == nullptr) {
      Entry* entry;
      error = NodeManager::GetDefault()->CreateEntry(
          entry_ref(ref.device, ref.node, name), nullptr, &entry);
      if (error != B_OK)
        return error;
    }
  }
  return B_OK;
}

// Drops the tree's directories and everything below them from the cache,
// which also ends their watches and frees the platform's descriptors, so
// that the tree can be removed.
void UncacheTree(const WideTree& tree) REQUIRES(NodeManager::GetDefault()) {
  NodeManager* manager = NodeManager::GetDefault();
  for (const std::string& path : tree.Directories()) {
    fs::path directory(path);
    platform::stat st;
    if (platform::lstat(directory.parent_path().c_str(), &st) < 0)
      continue;
    manager->RemoveEntry(manager->GetEntry(
        entry_ref(st.st_dev, st.st_ino, directory.filename().c_str())));
  }
}

status_t InitManager() {
  static status_t status = NodeManager::GetDefault()->Init();
  return status;
}

void BM_CacheMemoryPerFile(benchmark::State& state) {
  NodeManager* manager = NodeManager::GetDefault();
  if (InitManager() != B_OK) {
    state.SkipWithError("the node manager did not initialise");
    return;
  }
  const int directories = state.range(0);
  const int filesPerDirectory = state.range(1);
  WideTree tree(directories, filesPerDirectory);
  if (!tree.IsValid()) {
    state.SkipWithError("no temporary directory");
    return;
  }

  for (auto _ : state) {
    BAutolock locker(NodeManager::GetDefault());
    size_t before = HeapInUse();
    std::string failure;
    for (const std::string& path : tree.Directories()) {
      status_t error = CacheDirectory(path, filesPerDirectory);
      if (error != B_OK) {
        failure = path + ": " + platform::strerror(error);
        break;
      }
    }
    size_t after = HeapInUse();
    UncacheTree(tree);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    double files = double(directories) * filesPerDirectory;
    state.counters["files"] = files;
    state.counters["bytes_per_file"] = double(after - before) / files;
    state.counters["watch_limit"] =
        manager->GetNodeMonitor()->CurrentNodeMonitorLimit();
  }
}

void BM_WatchMemoryPerFile(benchmark::State& state) {
  const int directories = state.range(0);
  const int filesPerDirectory = state.range(1);
  WideTree tree(directories, filesPerDirectory);
  if (!tree.IsValid()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  BLooper* looper = new BLooper("watch bench");
  looper->Run();
  _kset_mon_limit_(1 << 20);

  for (auto _ : state) {
    size_t before = HeapInUse();
    status_t error = B_OK;
    for (const std::string& path : tree.Files()) {
      platform::stat st;
      if (platform::lstat(path.c_str(), &st) < 0) {
        error = errno;
        break;
      }
      node_ref ref(st.st_dev, st.st_ino);
      error = watch_node(&ref, B_WATCH_STAT, looper);
      if (error != B_OK)
        break;
    }
    size_t after = HeapInUse();
    stop_watching(looper);
    _kset_mon_limit_(kDefaultNodeMonitorLimit);
    if (error != B_OK) {
      state.SkipWithError(platform::strerror(error));
      break;
    }
    state.counters["files"] = tree.Files().size();
    state.counters["bytes_per_file"] =
        double(after - before) / tree.Files().size();
  }
  looper->Lock();
  looper->Quit();
}

// Each watched node holds one of the platform's descriptors, so the
// process's limit of open files bounds the tree: the full tree of 100,000
// files in 1,000 directories needs more than a limit of 20,000 allows; the
// first shape is the largest that fits under it, and is measured first, so
// that the notifications of the failed full tree do not disturb it.
#define TREE_SHAPES                                          \
  ArgNames({"directories", "files_per_directory"})           \
      ->Args({100, 180})                                     \
      ->Args({1000, 100})                                    \
      ->Iterations(1)                                        \
      ->Unit(benchmark::kMillisecond)

BENCHMARK(BM_WatchMemoryPerFile)->TREE_SHAPES;
BENCHMARK(BM_CacheMemoryPerFile)->TREE_SHAPES;

}  // namespace

BENCHMARK_MAIN();
