// How long the node monitoring takes to report a stat change of each of
// 10,000 watched files in 100 directories, all touched at once, and whether
// every one arrives; and what the layer's records cost per watched file.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/kit/Looper.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "testsupport/ScratchTree.h"

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kFiles = kDirectories * kFilesPerDirectory;
constexpr auto kPatience = std::chrono::seconds(60);

// Counts the distinct nodes whose stat changes arrived, and all messages.
struct Tally {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_set<int64> nodes;
  int64 messages = 0;
};

class CountingLooper : public BLooper {
 public:
  explicit CountingLooper(Tally* tally)
      : BLooper("counting looper", B_DISPLAY_PRIORITY, 1000), fTally(tally) {}

  void MessageReceived(BMessage* message) override {
    if (message->what != B_NODE_MONITOR) {
      BLooper::MessageReceived(message);
      return;
    }
    int32 opcode;
    int64 node;
    std::lock_guard<std::mutex> guard(fTally->lock);
    fTally->messages++;
    if (message->FindInt32("opcode", &opcode) == B_OK &&
        opcode == B_STAT_CHANGED && message->FindInt64("node", &node) == B_OK) {
      fTally->nodes.insert(node);
    }
    fTally->changed.notify_all();
  }

 private:
  Tally* fTally;
};

// Looks each path up and watches it, as the cache does. The files' inodes
// go to `files` when it is not nullptr.
bool watch_all(const std::vector<std::string>& paths, BLooper* looper,
               std::unordered_set<int64>* files) {
  for (const std::string& path : paths) {
    platform::stat st;
    if (platform::lstat(path.c_str(), &st) != 0)
      return false;
    node_ref ref(st.st_dev, st.st_ino);
    bool directory = (st.st_mode & S_IFMT) == S_IFDIR;
    if (watch_node(&ref, directory ? B_WATCH_STAT | B_WATCH_DIRECTORY
                                   : B_WATCH_STAT,
                   looper) != B_OK) {
      return false;
    }
    if (!directory && files != nullptr)
      files->insert(st.st_ino);
  }
  return true;
}

void BM_TouchWatchedFiles(benchmark::State& state) {
  testsupport::ScratchTree tree;
  if (!tree.IsValid()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string& root = tree.Root();
  std::vector<std::string> directories;
  std::vector<std::string> files;
  for (int d = 0; d < kDirectories; d++) {
    directories.push_back(root + "/d" + std::to_string(d));
    ::mkdir(directories.back().c_str(), 0755);
    for (int f = 0; f < kFilesPerDirectory; f++) {
      files.push_back(directories.back() + "/f" + std::to_string(f));
      ::close(::open(files.back().c_str(), O_CREAT | O_WRONLY, 0644));
    }
  }

  _kset_mon_limit_(2 * (kFiles + kDirectories));
  Tally tally;
  CountingLooper* looper = new CountingLooper(&tally);
  looper->Run();
  std::unordered_set<int64> watchedFiles;
  auto watchStart = std::chrono::steady_clock::now();
  bool watched = watch_all(directories, looper, &watchedFiles) &&
                 watch_all(files, looper, &watchedFiles);
  double watchSeconds = std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - watchStart)
                            .count();

  size_t arrived = 0;
  int64 messages = 0;
  for (auto _ : state) {
    if (!watched) {
      state.SkipWithError("watching failed");
      break;
    }
    {
      std::lock_guard<std::mutex> guard(tally.lock);
      tally.nodes.clear();
      tally.messages = 0;
    }
    auto start = std::chrono::steady_clock::now();
    for (const std::string& file : files)
      ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    std::unique_lock<std::mutex> guard(tally.lock);
    tally.changed.wait_for(guard, kPatience, [&] {
      size_t count = 0;
      for (int64 node : watchedFiles)
        count += tally.nodes.count(node);
      arrived = count;
      return count == watchedFiles.size();
    });
    messages = tally.messages;
    state.SetIterationTime(std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    if (arrived != watchedFiles.size())
      state.SkipWithError("stat changes were lost");
  }
  state.counters["files"] = static_cast<double>(watchedFiles.size());
  state.counters["stat_changes_arrived"] = static_cast<double>(arrived);
  // More than one a file means events were lost and a rescan made up for
  // them.
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["watch_seconds"] = watchSeconds;

  stop_watching(looper);
  looper->Lock();
  looper->Quit();
  _kset_mon_limit_(4096);
}

BENCHMARK(BM_TouchWatchedFiles)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The heap in use, mapped blocks included: the larger tables of the layer
// are mapped rather than taken from the heap's arenas.
size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int open_descriptors() {
  int count = 0;
  if (::DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr)
      count++;
    ::closedir(fds);
  }
  return count - 2;
}

// Watches `directories` directories, then measures the growth of the heap
// across watching `files` files in each, with names of 9 bytes ("file00042")
// as a typical tree has. The descriptors open after the files are watched
// show that only the directories hold one. One shape only: the layer keeps
// the room of its records for later watches, so a second measurement in
// the same process would find it made already.
void BM_WatchMemory(benchmark::State& state) {
  const int directories = state.range(0);
  const int filesPerDirectory = state.range(1);
  testsupport::ScratchTree tree;
  if (!tree.IsValid()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string& root = tree.Root();
  std::vector<std::string> directoryPaths;
  std::vector<std::string> files;
  char name[16];
  for (int d = 0; d < directories; d++) {
    std::snprintf(name, sizeof(name), "d%04d", d);
    directoryPaths.push_back(root + "/" + name);
    ::mkdir(directoryPaths.back().c_str(), 0755);
    for (int f = 0; f < filesPerDirectory; f++) {
      std::snprintf(name, sizeof(name), "file%05d", f);
      files.push_back(directoryPaths.back() + "/" + name);
      ::close(::open(files.back().c_str(), O_CREAT | O_WRONLY, 0644));
    }
  }

  _kset_mon_limit_(directories * (filesPerDirectory + 1) + 16);
  Tally tally;
  CountingLooper* looper = new CountingLooper(&tally);
  looper->Run();
  for (auto _ : state) {
    bool ok = watch_all(directoryPaths, looper, nullptr);
    int descriptorsBefore = open_descriptors();
    size_t before = heap_in_use();
    ok = ok && watch_all(files, looper, nullptr);
    size_t after = heap_in_use();
    int descriptorsAfter = open_descriptors();
    if (!ok) {
      state.SkipWithError("watching failed");
      break;
    }
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["bytes_per_file"] =
        static_cast<double>(after - before) / files.size();
    state.counters["descriptors_for_files"] =
        descriptorsAfter - descriptorsBefore;
    state.counters["descriptors"] = descriptorsAfter;
  }
  stop_watching(looper);
  looper->Lock();
  looper->Quit();
  _kset_mon_limit_(4096);
}

BENCHMARK(BM_WatchMemory)
    ->ArgNames({"directories", "files_per_directory"})
    ->Args({300, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// What a request pays for read-your-writes when nothing is on its way: the
// look for pending events, against a bare lstat of a cached path's file (the
// least a request costs the file system) in the same run.
void BM_PendingCheckWithNothingPending(benchmark::State& state) {
  testsupport::ScratchTree tree;
  const std::string& root = tree.Root();
  Tally tally;
  BLooper* looper = new CountingLooper(&tally);
  looper->Run();
  if (!tree.IsValid() || !watch_all({root}, looper, nullptr)) {
    state.SkipWithError("cannot watch a directory");
  } else {
    uint64 posted = 0;
    for (auto _ : state) {
      bool pending = node_monitoring_pending(&posted);
      benchmark::DoNotOptimize(pending);
    }
  }
  looper->Lock();
  looper->Quit();
}
BENCHMARK(BM_PendingCheckWithNothingPending);

void BM_LstatForComparison(benchmark::State& state) {
  testsupport::ScratchTree tree;
  for (auto _ : state) {
    platform::stat st;
    benchmark::DoNotOptimize(platform::lstat(tree.Root().c_str(), &st));
  }
}
BENCHMARK(BM_LstatForComparison);

BENCHMARK_MAIN();
