// The cache follows the file system: after any sequence of changes, once
// the server has caught up, what it answers for a path equals what the file
// system says. Random operations run against a tree under a fresh temporary
// directory while random paths are listed and stat-ed through the server,
// so that the cache holds complete, incomplete and uncached directories when
// the changes arrive; then every path of the tree, and every path that was
// removed, is checked against the file system.
//
// Replay one seed: OSTREVEL_CONSISTENCY_SEED=<seed>. Change the number of
// operations per seed: OSTREVEL_CONSISTENCY_OPS=<count>. Print every
// operation: OSTREVEL_CONSISTENCY_LOG=1.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/Client.h"
#include "platform/Errors.h"
#include "tests/ConsistencyChecker.h"
#include "tests/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const uint32 kDefaultSeeds[] = {1, 2, 3, 4, 5};
const int kDefaultOperations = 600;
// Checks per seed: after each of these equal shares of the operations.
const int kCheckpoints = 2;
const milliseconds kCatchUpTimeout(20000);
const size_t kMaxNodes = 140;
const size_t kMismatchesShown = 40;
const size_t kLogLinesShown = 60;

int env_int(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? atoi(value) : fallback;
}

std::vector<uint32> seeds_to_run() {
  const char* seed = getenv("OSTREVEL_CONSISTENCY_SEED");
  if (seed != nullptr && *seed != '\0')
    return {uint32(strtoul(seed, nullptr, 10))};
  return std::vector<uint32>(std::begin(kDefaultSeeds),
                             std::end(kDefaultSeeds));
}

std::string errno_text(int result) {
  return result == 0 ? "ok" : std::string("failed: ") + strerror(errno);
}

// --- The random operations --------------------------------------------------

// Changes a tree at random and knows, by scanning it after each change, which
// paths it holds and which it held once. Every choice comes from the seeded
// generator and from the tree itself, so a seed gives the same operations on
// every run.
class TreeWorkload {
 public:
  TreeWorkload(const std::string& base, uint32 seed)
      : fBase(base), fRandom(seed) {}

  void Build() {
    for (const char* dir : {"d0", "d1", "d2", "d1/e0", "d1/e1", "d2/e2",
                            "d1/e0/f0"})
      mkdir((fBase + "/" + dir).c_str(), 0755);
    for (const char* file : {"a", "d0/a", "d0/b", "d1/a", "d1/e0/c",
                             "d1/e0/f0/g", "d2/e2/h"})
      _WriteFile(fBase + "/" + file, 3);
    symlink("d1/e0", (fBase + "/l0").c_str());
    symlink("../a", (fBase + "/d2/l1").c_str());
    _Scan();
  }

  // One random change; returns the line that describes it.
  std::string Step() {
    std::string line = _Operate();
    _Scan();
    fLog.push_back(line);
    return line;
  }

  // A random path to ask the server about: mostly one that exists, now and
  // then one that was removed or one through a symbolic link.
  std::string RandomPathToAsk() {
    int kind = _Uniform(10);
    if (kind == 0 && !fSeen.empty()) {
      auto it = fSeen.begin();
      std::advance(it, _Uniform(fSeen.size()));
      return *it;
    }
    if (kind == 1 && !fLinks.empty()) {
      std::string link = _Pick(fLinks);
      return _Uniform(2) == 0 ? link : link + "/" + _Name();
    }
    return _Pick(fAll);
  }
  std::string RandomDirectoryToList() {
    if (_Uniform(6) == 0 && !fLinks.empty())
      return _Pick(fLinks);
    return _Pick(fDirectories);
  }

  // Every path of the tree now, the base included, links not followed.
  std::vector<std::string> Existing() const { return fAll; }
  // Every path the tree held once and holds no more.
  std::vector<std::string> Removed() const {
    std::set<std::string> existing(fAll.begin(), fAll.end());
    std::vector<std::string> removed;
    for (const std::string& path : fSeen) {
      if (existing.count(path) == 0)
        removed.push_back(path);
    }
    return removed;
  }

  const std::vector<std::string>& Log() const { return fLog; }
  std::string Relative(const std::string& path) const {
    return path.size() > fBase.size() ? path.substr(fBase.size() + 1) : ".";
  }

 private:
  size_t _Uniform(size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(fRandom);
  }
  template <typename T>
  const T& _Pick(const std::vector<T>& from) {
    return from[_Uniform(from.size())];
  }
  std::string _Name() {
    static const char* kNames[] = {"a",  "b", "c",   "d",         "e",
                                   "f",  "g", "sub", "long-name", "x.txt",
                                   "zz", "h"};
    return kNames[_Uniform(std::size(kNames))];
  }
  std::string _NewPath() { return _Pick(fDirectories) + "/" + _Name(); }

  void _WriteFile(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
      return;
    std::string bytes(size, 'x');
    if (write(fd, bytes.data(), bytes.size()) < 0)
      fprintf(stderr, "write %s: %s\n", path.c_str(), strerror(errno));
    close(fd);
  }

  // A distinct time for each touch, so that every one shows in the record.
  struct timespec _NextTime() {
    fTime += 1 + int64(_Uniform(1000));
    struct timespec time = {time_t(fTime), long(_Uniform(1000000000))};
    return time;
  }

  std::string _Operate() {
    bool full = fFiles.size() + fDirectories.size() + fLinks.size() >=
                kMaxNodes;
    enum Kind {
      kCreate, kMkdir, kWrite, kTruncate, kChmod, kChown, kTouch,
      kRename, kRenameOver, kRenameDirectory, kHardLink, kSymLink,
      kUnlink, kRmdir, kRemoveTree, kKindCount
    };
    const int weights[kKindCount] = {
        full ? 0 : 10, full ? 0 : 6, 8, 5, 5, 2, 8,
        10, 6, 6, full ? 0 : 5, full ? 0 : 4,
        full ? 16 : 7, full ? 8 : 4, full ? 2 : 1};
    std::discrete_distribution<int> kinds(std::begin(weights),
                                          std::end(weights));
    switch (kinds(fRandom)) {
      case kCreate: {
        std::string path = _NewPath();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        std::string line = "create " + Relative(path) + " " +
                           errno_text(fd < 0 ? -1 : 0);
        if (fd >= 0)
          close(fd);
        return line;
      }
      case kMkdir: {
        std::string path = _NewPath();
        return "mkdir " + Relative(path) + " " +
               errno_text(mkdir(path.c_str(), 0755));
      }
      case kWrite: {
        if (fFiles.empty())
          return "write: no file";
        std::string path = _Pick(fFiles);
        size_t size = 1 + _Uniform(3000);
        _WriteFile(path, size);
        return "write " + Relative(path) + " +" + std::to_string(size);
      }
      case kTruncate: {
        if (fFiles.empty())
          return "truncate: no file";
        std::string path = _Pick(fFiles);
        off_t size = off_t(_Uniform(5000));
        return "truncate " + Relative(path) + " " + std::to_string(size) +
               " " + errno_text(truncate(path.c_str(), size));
      }
      case kChmod: {
        // The owner keeps its rights, so that a run as another user than
        // root can still walk and change the tree.
        bool directory = _Uniform(3) == 0;
        std::string path = directory ? _Pick(fDirectories)
                                     : (fFiles.empty() ? fBase
                                                       : _Pick(fFiles));
        mode_t mode = (directory ? 0700 : 0600) | mode_t(_Uniform(0200));
        char text[16];
        snprintf(text, sizeof(text), "%o", unsigned(mode));
        return "chmod " + Relative(path) + " " + text + " " +
               errno_text(chmod(path.c_str(), mode));
      }
      case kChown: {
        std::string path = _Pick(fAll);
        return "chown " + Relative(path) + " (own ids) " +
               errno_text(lchown(path.c_str(), getuid(), getgid()));
      }
      case kTouch: {
        std::string path = _Pick(fAll);
        bool noFollow = _Uniform(2) == 0;
        struct timespec times[2] = {_NextTime(), _NextTime()};
        return std::string("touch ") + (noFollow ? "-h " : "") +
               Relative(path) + " " + std::to_string(times[1].tv_sec) + " " +
               errno_text(utimensat(AT_FDCWD, path.c_str(), times,
                                    noFollow ? AT_SYMLINK_NOFOLLOW : 0));
      }
      case kRename: {
        std::vector<std::string> movable = fFiles;
        movable.insert(movable.end(), fLinks.begin(), fLinks.end());
        if (movable.empty())
          return "rename: nothing";
        std::string from = _Pick(movable);
        std::string to = _Uniform(2) == 0
                             ? fs::path(from).parent_path().string() + "/" +
                                   _Name()
                             : _NewPath();
        return "rename " + Relative(from) + " " + Relative(to) + " " +
               errno_text(rename(from.c_str(), to.c_str()));
      }
      case kRenameOver: {
        // Onto a name that exists: a file over a file or link, an empty
        // directory over an empty directory.
        std::vector<std::string> movable = fFiles;
        movable.insert(movable.end(), fLinks.begin(), fLinks.end());
        if (movable.size() < 2)
          return "rename over: too few";
        std::string from = _Pick(movable);
        std::string to = _Pick(movable);
        if (_Uniform(4) == 0 && fDirectories.size() > 2) {
          from = _Pick(fDirectories);
          to = _Pick(fDirectories);
        }
        return "rename over " + Relative(from) + " " + Relative(to) + " " +
               errno_text(rename(from.c_str(), to.c_str()));
      }
      case kRenameDirectory: {
        if (fDirectories.size() < 2)
          return "rename directory: none";
        std::string from = fDirectories[1 + _Uniform(fDirectories.size() - 1)];
        std::string to = _Uniform(3) == 0
                             ? fs::path(from).parent_path().string() + "/" +
                                   _Name()
                             : _NewPath();
        return "rename directory " + Relative(from) + " " + Relative(to) +
               " " + errno_text(rename(from.c_str(), to.c_str()));
      }
      case kHardLink: {
        // Regular files only: a second name of a symbolic link would resolve
        // a relative target from whichever of its directories the cache
        // took as its own.
        if (fFiles.empty())
          return "link: no file";
        std::string from = _Pick(fFiles);
        std::string to = _Uniform(2) == 0
                             ? fs::path(from).parent_path().string() + "/" +
                                   _Name()
                             : _NewPath();
        return "link " + Relative(from) + " " + Relative(to) + " " +
               errno_text(link(from.c_str(), to.c_str()));
      }
      case kSymLink: {
        std::string path = _NewPath();
        std::string target;
        switch (_Uniform(3)) {
          case 0: target = _Name(); break;
          case 1: target = "../" + _Name(); break;
          default: {
            auto it = fSeen.begin();
            std::advance(it, _Uniform(fSeen.size()));
            target = *it;
          }
        }
        return "symlink " + Relative(path) + " -> " +
               (target[0] == '/' ? "/" + Relative(target) : target) + " " +
               errno_text(symlink(target.c_str(), path.c_str()));
      }
      case kUnlink: {
        std::vector<std::string> removable = fFiles;
        removable.insert(removable.end(), fLinks.begin(), fLinks.end());
        if (removable.empty())
          return "unlink: nothing";
        std::string path = _Pick(removable);
        return "unlink " + Relative(path) + " " +
               errno_text(unlink(path.c_str()));
      }
      case kRmdir: {
        if (fDirectories.size() < 2)
          return "rmdir: none";
        // An empty one when there is one, so that most of these succeed.
        std::vector<std::string> empty;
        for (size_t i = 1; i < fDirectories.size(); i++) {
          if (fs::is_empty(fDirectories[i]))
            empty.push_back(fDirectories[i]);
        }
        std::string path =
            empty.empty() ? fDirectories[1 + _Uniform(fDirectories.size() - 1)]
                          : _Pick(empty);
        return "rmdir " + Relative(path) + " " +
               errno_text(rmdir(path.c_str()));
      }
      case kRemoveTree:
      default: {
        if (fDirectories.size() < 2)
          return "remove tree: none";
        std::string path = fDirectories[1 + _Uniform(fDirectories.size() - 1)];
        std::error_code error;
        fs::remove_all(path, error);
        return "remove tree " + Relative(path) +
               (error ? " failed: " + error.message() : " ok");
      }
    }
  }

  // Lists the tree in a fixed order, so that choices by index repeat.
  void _Scan() {
    fAll = {fBase};
    fFiles.clear();
    fDirectories = {fBase};
    fLinks.clear();
    std::vector<std::string> pending = {fBase};
    while (!pending.empty()) {
      std::string dir = pending.back();
      pending.pop_back();
      std::vector<std::string> names;
      std::error_code error;
      for (fs::directory_iterator it(dir, error);
           !error && it != fs::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct ::stat st;
        if (::lstat(path.c_str(), &st) != 0)
          continue;
        fAll.push_back(path);
        fSeen.insert(path);
        if (S_ISDIR(st.st_mode)) {
          fDirectories.push_back(path);
          pending.push_back(path);
        } else if (S_ISLNK(st.st_mode)) {
          fLinks.push_back(path);
        } else {
          fFiles.push_back(path);
        }
      }
    }
  }

  std::string fBase;
  std::mt19937 fRandom;
  int64 fTime = 1000000000;
  std::vector<std::string> fAll;
  std::vector<std::string> fFiles;
  std::vector<std::string> fDirectories;  // fBase first
  std::vector<std::string> fLinks;
  std::set<std::string> fSeen;
  std::vector<std::string> fLog;
};

// --- The server -------------------------------------------------------------

// A server of its own in a fresh namespace, and a connected client.
class ServerFixture {
 public:
  ServerFixture() : fServer(fSandbox, "consistency") {}

  ::testing::AssertionResult Start() {
    if (!fServer.Start() || !fServer.WaitForPort())
      return ::testing::AssertionFailure()
             << "the server did not start: " << fServer.Stderr();
    status_t result = fClient.Connect();
    if (result != B_OK)
      return ::testing::AssertionFailure()
             << "cannot connect: " << describe_status(result);
    return ::testing::AssertionSuccess();
  }

  // A failed request means the server is gone or stuck: the text says which.
  std::string Describe(status_t result) {
    std::string text = "request failed: " + describe_status(result) + "; ";
    text += fServer.IsRunning() ? "the server still runs"
                                : "the server has ended";
    return text + "; its standard error:\n" + fServer.Stderr();
  }

  // Stops the server in order; its end must be orderly.
  ::testing::AssertionResult StopInOrder() {
    int status = fServer.Stop(SIGTERM);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the server ended with status " << status
           << "; its standard error:\n"
           << fServer.Stderr();
  }

  std::string Tree() const { return fSandbox.Tree(); }
  ostrevel::Client& Client() { return fClient; }

 private:
  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer;
  ostrevel::Client fClient;
};

// --- The property -----------------------------------------------------------

class ConsistencyTest : public ::testing::TestWithParam<uint32> {};

TEST_P(ConsistencyTest, AnswersMatchTheFileSystemAfterRandomChanges) {
  const uint32 seed = GetParam();
  const int operations =
      std::max(1, env_int("OSTREVEL_CONSISTENCY_OPS", kDefaultOperations));
  const bool log = env_int("OSTREVEL_CONSISTENCY_LOG", 0) != 0;
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (replay: OSTREVEL_CONSISTENCY_SEED=" + std::to_string(seed) +
               " OSTREVEL_CONSISTENCY_OPS=" + std::to_string(operations) +
               ")");

  ServerFixture fixture;
  ASSERT_TRUE(fixture.Start());
  ostrevel::Client& client = fixture.Client();
  ConsistencyChecker checker(&client);

  TreeWorkload tree(fixture.Tree(), seed);
  tree.Build();
  std::mt19937 asking(seed ^ 0x9e3779b9u);
  std::uniform_int_distribution<int> percent(0, 99);

  int done = 0;
  for (int checkpoint = 1; checkpoint <= kCheckpoints; checkpoint++) {
    int until = operations * checkpoint / kCheckpoints;
    for (; done < until; done++) {
      std::string line = tree.Step();
      if (log)
        printf("%d: %s\n", done, line.c_str());

      // What is asked between changes decides what the cache holds when
      // the next change arrives. The answers may lag behind the file
      // system here; only the transport must work.
      status_t status;
      if (percent(asking) < 30) {
        platform::stat st;
        status_t result =
            client.Stat(tree.RandomPathToAsk().c_str(), &status, &st);
        ASSERT_EQ(result, B_OK) << fixture.Describe(result);
      }
      if (percent(asking) < 8) {
        std::vector<ostrevel::DirectoryEntry> entries;
        status_t result = client.ReadDirectory(
            tree.RandomDirectoryToList().c_str(), &status, &entries);
        ASSERT_EQ(result, B_OK) << fixture.Describe(result);
      }
    }

    std::vector<std::string> existing = tree.Existing();
    std::vector<std::string> removed = tree.Removed();
    std::vector<std::string> paths = existing;
    paths.insert(paths.end(), removed.begin(), removed.end());

    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> mismatches;
    int rounds = 0;
    status_t result =
        checker.WaitUntilConsistent(paths, kCatchUpTimeout, &mismatches,
                                    &rounds);
    ASSERT_EQ(result, B_OK) << fixture.Describe(result);
    auto waited = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - start);
    printf("seed %u, after %d operations: %zu paths (%zu removed), %d "
           "round(s), %lld ms, %zu mismatch(es)\n",
           seed, done, paths.size(), removed.size(), rounds,
           (long long)waited.count(), mismatches.size());

    if (!mismatches.empty()) {
      std::string text;
      for (size_t i = 0; i < mismatches.size() && i < kMismatchesShown; i++)
        text += "  " + mismatches[i] + "\n";
      std::string recent;
      const std::vector<std::string>& lines = tree.Log();
      size_t first = lines.size() > kLogLinesShown
                         ? lines.size() - kLogLinesShown
                         : 0;
      for (size_t i = first; i < lines.size(); i++)
        recent += "  " + std::to_string(i) + ": " + lines[i] + "\n";
      ADD_FAILURE() << mismatches.size() << " answer(s) differ from the file "
                    << "system " << kCatchUpTimeout.count()
                    << " ms after the changes stopped (tree " << fixture.Tree()
                    << "):\n"
                    << text << "last operations:\n"
                    << recent;
    }
  }
  EXPECT_TRUE(fixture.StopInOrder());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConsistencyTest,
                         ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<uint32>& info) {
                           return "seed" + std::to_string(info.param);
                         });

// --- How long the server takes to follow a change ---------------------------

// Polls until `reflected` holds, at most `limit`; the time it took, or a
// negative duration when it never held.
template <typename Condition>
std::chrono::microseconds time_until(Condition reflected,
                                     std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + limit;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (reflected())
      return std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
    if (now > deadline)
      return std::chrono::microseconds(-1);
  }
}

void print_latencies(const char* what,
                     std::vector<std::chrono::microseconds> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty())
    return;
  printf("%s: %zu samples, median %lld us, worst %lld us\n", what,
         samples.size(), (long long)samples[samples.size() / 2].count(),
         (long long)samples.back().count());
}

const int kLatencySamples = 60;
const milliseconds kLatencyLimit(10000);

TEST(ConsistencyLatencyTest, TimeFromAChangeToTheAnswer) {
  ServerFixture fixture;
  ASSERT_TRUE(fixture.Start());
  ostrevel::Client& client = fixture.Client();
  const std::string dir = fixture.Tree() + "/latency";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string file = dir + "/file";
  { int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644); ASSERT_GE(fd, 0); close(fd); }

  // The directory is listed, hence complete: a new name in it becomes
  // visible only through the notification, not by a lookup on demand.
  status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  ASSERT_EQ(client.ReadDirectory(dir.c_str(), &status, &entries), B_OK);
  ASSERT_EQ(status, B_OK);
  platform::stat st;
  ASSERT_EQ(client.Stat(file.c_str(), &status, &st), B_OK);
  ASSERT_EQ(status, B_OK);

  status_t failure = B_OK;
  auto stat_of = [&](const std::string& path, status_t* answer,
                     platform::stat* record) {
    status_t result = client.Stat(path.c_str(), answer, record);
    if (result != B_OK)
      failure = result;
    return result == B_OK;
  };

  std::vector<std::chrono::microseconds> touches, creates, renames;
  for (int i = 0; i < kLatencySamples; i++) {
    int32 seconds = 1100000000 + i * 7;
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto took = time_until(
        [&] {
          return stat_of(file, &status, &st) && status == B_OK &&
                 st.st_mtime == seconds;
        },
        kLatencyLimit);
    ASSERT_EQ(failure, B_OK) << fixture.Describe(failure);
    ASSERT_GE(took.count(), 0) << "touch " << i << " never showed";
    touches.push_back(took);
  }

  for (int i = 0; i < kLatencySamples; i++) {
    std::string created = dir + "/new" + std::to_string(i);
    int fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    auto took = time_until(
        [&] { return stat_of(created, &status, &st) && status == B_OK; },
        kLatencyLimit);
    ASSERT_EQ(failure, B_OK) << fixture.Describe(failure);
    ASSERT_GE(took.count(), 0) << "creation " << i << " never showed";
    creates.push_back(took);
  }

  for (int i = 0; i < kLatencySamples; i++) {
    std::string from = dir + "/new" + std::to_string(i);
    std::string to = dir + "/moved" + std::to_string(i);
    ASSERT_EQ(client.Stat(from.c_str(), &status, &st), B_OK);
    ASSERT_EQ(status, B_OK);
    platform::ino_t node = st.st_ino;
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    auto took = time_until(
        [&] {
          return stat_of(to, &status, &st) && status == B_OK &&
                 st.st_ino == node;
        },
        kLatencyLimit);
    ASSERT_EQ(failure, B_OK) << fixture.Describe(failure);
    ASSERT_GE(took.count(), 0) << "rename " << i << " never showed";
    renames.push_back(took);
  }

  print_latencies("touch", touches);
  print_latencies("create", creates);
  print_latencies("rename", renames);
  EXPECT_TRUE(fixture.StopInOrder());
}

}  // namespace
