// The memory that the cache spends per cached file: a tree of files with
// short names, every directory read completely, so that each file has its
// entry, its node, its slots in both tables and its watch. Measured as the
// growth of the heap in use across the caching, divided by the files.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/Directory.h"
#include "manager/NodeManager.h"
#include "monitor/NodeMonitor.h"
#include "platform/Autolock.h"
#include "resolver/PathResolver.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 1000;
constexpr int kFilesPerDirectory = 100;

class WideTree {
 public:
  WideTree() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != NULL && base[0] != '\0'
                                          ? base : "/tmp") +
                          "/ostrevel-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == NULL)
      return;
    fRoot = fs::canonical(pattern).string();
    char name[16];
    for (int d = 0; d < kDirectories; d++) {
      snprintf(name, sizeof(name), "d%04d", d);
      std::string directory = fRoot + "/" + name;
      fs::create_directory(directory);
      fDirectories.push_back(directory);
      for (int f = 0; f < kFilesPerDirectory; f++) {
        snprintf(name, sizeof(name), "file%05d", f);
        std::ofstream(directory + "/" + name);
      }
    }
  }
  ~WideTree() {
    std::error_code error;
    if (!fRoot.empty())
      fs::remove_all(fRoot, error);
  }

  bool IsValid() const { return !fRoot.empty(); }
  const std::vector<std::string>& Directories() const { return fDirectories; }

 private:
  std::string fRoot;
  std::vector<std::string> fDirectories;
};

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

void BM_CacheMemoryPerFile(benchmark::State& state) {
  NodeManager* manager = NodeManager::GetDefault();
  static status_t init = manager->Init();
  if (init != B_OK) {
    state.SkipWithError("the node manager did not initialise");
    return;
  }
  WideTree tree;
  if (!tree.IsValid()) {
    state.SkipWithError("no temporary directory");
    return;
  }

  for (auto _ : state) {
    BAutolock locker(manager);
    size_t before = HeapInUse();
    int failed = 0;
    for (const std::string& path : tree.Directories()) {
      Node* node = NULL;
      Directory* directory = NULL;
      if (PathResolver().FindNode(path.c_str(), true, &node) == B_OK)
        directory = dynamic_cast<Directory*>(node);
      if (directory == NULL || directory->ReadAllEntries() != B_OK)
        failed++;
    }
    size_t after = HeapInUse();
    if (failed > 0) {
      state.SkipWithError("some directories could not be cached");
      return;
    }
    double files = double(kDirectories) * kFilesPerDirectory;
    state.counters["files"] = files;
    state.counters["directories"] = kDirectories;
    state.counters["bytes_per_file"] = double(after - before) / files;
    state.counters["watch_limit"] =
        manager->GetNodeMonitor()->CurrentNodeMonitorLimit();
  }
}

BENCHMARK(BM_CacheMemoryPerFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
