// Resolving a path whose entries are all cached: one hash lookup per
// component and no file-system call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cache/Node.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/Seams.h"
#include "resolver/PathResolver.h"
#include "testsupport/ScratchTree.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDepth = 8;

int CountComponents(const std::string& path) {
  int count = 0;
  for (const auto& part : fs::path(path)) {
    if (part != "/" && !part.empty())
      count++;
  }
  return count;
}

// A fresh directory with directories below it down to kDepth components
// from the root (at least one below it); removed when the object goes.
class DeepTree {
 public:
  DeepTree() {
    if (!fTree.IsValid())
      return;
    fDeepest = fTree.Root();
    int level = 0;
    while (CountComponents(fDeepest) < kDepth || level == 0)
      fDeepest += "/d" + std::to_string(++level);
    fs::create_directories(fDeepest);
  }
  bool IsValid() const { return fTree.IsValid(); }
  const std::string& Deepest() const { return fDeepest; }

 private:
  testsupport::ScratchTree fTree;
  std::string fDeepest;
};

void BM_ResolveCachedPath(benchmark::State& state) {
  static status_t init = NodeManager::GetDefault()->Init();
  if (init != B_OK) {
    state.SkipWithError("the node manager did not initialise");
    return;
  }
  DeepTree tree;
  if (!tree.IsValid()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const char* path = tree.Deepest().c_str();

  BAutolock locker(NodeManager::GetDefault());
  Node* node = nullptr;
  if (PathResolver().FindNode(path, true, &node) != B_OK) {
    state.SkipWithError("the path did not resolve");
    return;
  }
  platform::reset_call_counts();
  for (auto _ : state) {
    PathResolver resolver;
    resolver.FindNode(path, true, &node);
    benchmark::DoNotOptimize(node);
  }
  state.counters["depth"] = CountComponents(tree.Deepest());
  state.counters["lstat_calls"] =
      double(platform::call_count(platform::Call::kLstat));
}

BENCHMARK(BM_ResolveCachedPath);

}  // namespace

BENCHMARK_MAIN();
