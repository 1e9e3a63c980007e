// The cache follows the file system: after any sequence of changes, once
// the server has caught up, what it answers for a path equals what the file
// system says. Random operations run against a tree under a fresh temporary
// directory while random paths are listed and stat-ed through the server,
// so that the cache holds complete, incomplete and uncached directories when
// the changes arrive; then every path of the tree, and every path that was
// removed, is checked against the file system. Each seed runs twice: with
// stat answers read from the memory the server shares where they are there
// ("shared"), and always asked of the server ("asked").
//
// Environment:
//   OSTREVEL_CONSISTENCY_SEED=<seed>    runs that seed only (a failure names
//                                       its seed);
//   OSTREVEL_CONSISTENCY_OPS=<count>    operations per seed;
//   OSTREVEL_CONSISTENCY_PRINT=1        prints the log as it grows;
//   OSTREVEL_CONSISTENCY_LOG=<file>     writes the whole log of a run there:
//                                       every change and every question,
//                                       one a line;
//   OSTREVEL_CONSISTENCY_SCRIPT=<file>  runs such a log (or a part of it)
//                                       again instead, and checks the tree
//                                       at its "check" lines and at its end;
//   OSTREVEL_CONSISTENCY_WAIT_MS=<ms>   how long a check waits for the
//                                       server to catch up (20000).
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
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "tests/ConsistencyChecker.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const uint32 kDefaultSeeds[] = {1, 2, 3, 4, 5, 6};
const int kDefaultOperations = 3000;
// Checks per seed: after each of these equal shares of the operations.
const int kCheckpoints = 2;
const int kCatchUpMilliseconds = 20000;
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
                            "d1/e0/f0"}) {
      std::string path = fBase + "/" + dir;
      fLog.push_back(_Line({"mkdir", dir}, mkdir(path.c_str(), 0755)));
    }
    for (const char* file : {"a", "d0/a", "d0/b", "d1/a", "d1/e0/c",
                             "d1/e0/f0/g", "d2/e2/h"}) {
      fLog.push_back(_Line({"write", file, "3"},
                           _WriteFile(fBase + "/" + file, 3)));
    }
    fLog.push_back(_Line({"symlink", "l0", "d1/e0"},
                         symlink("d1/e0", (fBase + "/l0").c_str())));
    fLog.push_back(_Line({"symlink", "d2/l1", "../a"},
                         symlink("../a", (fBase + "/d2/l1").c_str())));
    _Scan();
  }

  // One random change; returns the line that describes it.
  std::string Step() {
    std::string line = _Operate();
    _Scan();
    fLog.push_back(line);
    return line;
  }

  // Makes the change that a line of the log describes (its outcome after
  // "=>" is not read), so that a logged run, or a part of it, can be run
  // again. False for a line that is no change.
  bool Apply(const std::string& line) {
    std::vector<std::string> words;
    std::string text = line.substr(0, line.find(" =>"));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos)
        end = text.size();
      if (end > at)
        words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (words.size() < 2 || words[0][0] == '#')
      return false;
    const std::string& op = words[0];
    std::string path = Absolute(words[1]);
    std::string other = words.size() > 2 ? words[2] : "";
    int result = -1;
    if (op == "create") {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      result = fd < 0 ? -1 : close(fd);
    } else if (op == "mkdir") {
      result = mkdir(path.c_str(), 0755);
    } else if (op == "write") {
      result = _WriteFile(path, strtoul(other.c_str(), nullptr, 10));
    } else if (op == "truncate") {
      result = truncate(path.c_str(), strtol(other.c_str(), nullptr, 10));
    } else if (op == "chmod") {
      result = chmod(path.c_str(), strtoul(other.c_str(), nullptr, 8));
    } else if (op == "chown") {
      result = lchown(path.c_str(), getuid(), getgid());
    } else if ((op == "touch" || op == "touch-h") && words.size() == 6) {
      struct timespec times[2];
      for (int i = 0; i < 2; i++) {
        times[i].tv_sec = strtol(words[2 + 2 * i].c_str(), nullptr, 10);
        times[i].tv_nsec = strtol(words[3 + 2 * i].c_str(), nullptr, 10);
      }
      result = utimensat(AT_FDCWD, path.c_str(), times,
                         op == "touch-h" ? AT_SYMLINK_NOFOLLOW : 0);
    } else if (op == "rename") {
      result = rename(path.c_str(), Absolute(other).c_str());
    } else if (op == "link") {
      result = link(path.c_str(), Absolute(other).c_str());
    } else if (op == "symlink") {
      std::string target =
          !other.empty() && other[0] == '@' ? Absolute(other.substr(1)) : other;
      result = symlink(target.c_str(), path.c_str());
    } else if (op == "unlink") {
      result = unlink(path.c_str());
    } else if (op == "rmdir") {
      result = rmdir(path.c_str());
    } else if (op == "rmtree") {
      std::error_code error;
      fs::remove_all(path, error);
      errno = error.value();
      result = error ? -1 : 0;
    } else {
      return false;
    }
    fLog.push_back(text + " => " + errno_text(result));
    _Scan();
    return true;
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

  // Every operation so far, and what was asked in between, one a line.
  const std::vector<std::string>& Log() const { return fLog; }
  void Note(const std::string& line) { fLog.push_back(line); }
  std::string Relative(const std::string& path) const {
    return path.size() > fBase.size() ? path.substr(fBase.size() + 1) : ".";
  }
  std::string Absolute(const std::string& relative) const {
    return relative == "." ? fBase : fBase + "/" + relative;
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

  int _WriteFile(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
      return -1;
    std::string bytes(size, 'x');
    ssize_t written = write(fd, bytes.data(), bytes.size());
    int error = errno;
    close(fd);
    errno = error;
    return written == ssize_t(size) ? 0 : -1;
  }

  // A distinct time for each touch, so that every one shows in the record.
  struct timespec _NextTime() {
    fTime += 1 + int64(_Uniform(1000));
    struct timespec time = {time_t(fTime), long(_Uniform(1000000000))};
    return time;
  }

  // The line of the log for an operation: its words, relative paths, and
  // its outcome after "=>". Failed operations are part of the workload.
  std::string _Line(std::initializer_list<std::string> words, int result) {
    std::string line;
    for (const std::string& word : words)
      line += (line.empty() ? "" : " ") + word;
    return line + " => " + errno_text(result);
  }
  std::string _Sibling(const std::string& path) {
    return fs::path(path).parent_path().string() + "/" + _Name();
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
    std::vector<std::string> named = fFiles;  // files and links
    named.insert(named.end(), fLinks.begin(), fLinks.end());
    switch (kinds(fRandom)) {
      case kCreate: {
        std::string path = _NewPath();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        std::string line = _Line({"create", Relative(path)}, fd < 0 ? -1 : 0);
        if (fd >= 0)
          close(fd);
        return line;
      }
      case kMkdir: {
        std::string path = _NewPath();
        return _Line({"mkdir", Relative(path)}, mkdir(path.c_str(), 0755));
      }
      case kWrite: {
        if (fFiles.empty())
          return "# write: no file";
        std::string path = _Pick(fFiles);
        size_t size = 1 + _Uniform(3000);
        return _Line({"write", Relative(path), std::to_string(size)},
                     _WriteFile(path, size));
      }
      case kTruncate: {
        if (fFiles.empty())
          return "# truncate: no file";
        std::string path = _Pick(fFiles);
        off_t size = off_t(_Uniform(5000));
        return _Line({"truncate", Relative(path), std::to_string(size)},
                     truncate(path.c_str(), size));
      }
      case kChmod: {
        // The owner keeps its rights, so that a run as another user than
        // root can still walk and change the tree.
        bool directory = _Uniform(3) == 0 || fFiles.empty();
        std::string path = directory ? _Pick(fDirectories) : _Pick(fFiles);
        mode_t mode = (directory ? 0700 : 0600) | mode_t(_Uniform(0200));
        char text[16];
        snprintf(text, sizeof(text), "%o", unsigned(mode));
        return _Line({"chmod", Relative(path), text},
                     chmod(path.c_str(), mode));
      }
      case kChown: {
        std::string path = _Pick(fAll);
        return _Line({"chown", Relative(path)},
                     lchown(path.c_str(), getuid(), getgid()));
      }
      case kTouch: {
        std::string path = _Pick(fAll);
        bool noFollow = _Uniform(2) == 0;
        struct timespec times[2] = {_NextTime(), _NextTime()};
        return _Line({noFollow ? "touch-h" : "touch", Relative(path),
                      std::to_string(times[0].tv_sec),
                      std::to_string(times[0].tv_nsec),
                      std::to_string(times[1].tv_sec),
                      std::to_string(times[1].tv_nsec)},
                     utimensat(AT_FDCWD, path.c_str(), times,
                               noFollow ? AT_SYMLINK_NOFOLLOW : 0));
      }
      case kRename: {
        if (named.empty())
          return "# rename: nothing";
        std::string from = _Pick(named);
        std::string to = _Uniform(2) == 0 ? _Sibling(from) : _NewPath();
        return _Line({"rename", Relative(from), Relative(to)},
                     rename(from.c_str(), to.c_str()));
      }
      case kRenameOver: {
        // Onto a name that exists: a file over a file or link, a directory
        // over a directory (which works when that one is empty).
        if (named.size() < 2)
          return "# rename over: too few";
        std::string from = _Pick(named);
        std::string to = _Pick(named);
        if (_Uniform(4) == 0 && fDirectories.size() > 2) {
          from = _Pick(fDirectories);
          to = _Pick(fDirectories);
        }
        return _Line({"rename", Relative(from), Relative(to)},
                     rename(from.c_str(), to.c_str()));
      }
      case kRenameDirectory: {
        if (fDirectories.size() < 2)
          return "# rename directory: none";
        std::string from = fDirectories[1 + _Uniform(fDirectories.size() - 1)];
        std::string to = _Uniform(3) == 0 ? _Sibling(from) : _NewPath();
        return _Line({"rename", Relative(from), Relative(to)},
                     rename(from.c_str(), to.c_str()));
      }
      case kHardLink: {
        // Regular files only: a second name of a symbolic link would resolve
        // a relative target from whichever of its directories the cache
        // took as its own.
        if (fFiles.empty())
          return "# link: no file";
        std::string from = _Pick(fFiles);
        std::string to = _Uniform(2) == 0 ? _Sibling(from) : _NewPath();
        return _Line({"link", Relative(from), Relative(to)},
                     link(from.c_str(), to.c_str()));
      }
      case kSymLink: {
        // An absolute target is logged as "@" and its path in the tree.
        std::string path = _NewPath();
        std::string target;
        std::string logged;
        switch (_Uniform(3)) {
          case 0: target = logged = _Name(); break;
          case 1: target = logged = "../" + _Name(); break;
          default: {
            auto it = fSeen.begin();
            std::advance(it, _Uniform(fSeen.size()));
            target = *it;
            logged = "@" + Relative(target);
          }
        }
        return _Line({"symlink", Relative(path), logged},
                     symlink(target.c_str(), path.c_str()));
      }
      case kUnlink: {
        if (named.empty())
          return "# unlink: nothing";
        std::string path = _Pick(named);
        return _Line({"unlink", Relative(path)}, unlink(path.c_str()));
      }
      case kRmdir: {
        if (fDirectories.size() < 2)
          return "# rmdir: none";
        // An empty one when there is one, so that most of these succeed.
        std::vector<std::string> empty;
        for (size_t i = 1; i < fDirectories.size(); i++) {
          if (fs::is_empty(fDirectories[i]))
            empty.push_back(fDirectories[i]);
        }
        std::string path =
            empty.empty() ? fDirectories[1 + _Uniform(fDirectories.size() - 1)]
                          : _Pick(empty);
        return _Line({"rmdir", Relative(path)}, rmdir(path.c_str()));
      }
      case kRemoveTree:
      default: {
        if (fDirectories.size() < 2)
          return "# rmtree: none";
        std::string path = fDirectories[1 + _Uniform(fDirectories.size() - 1)];
        std::error_code error;
        fs::remove_all(path, error);
        errno = error.value();
        return _Line({"rmtree", Relative(path)}, error ? -1 : 0);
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

// Asks every path of the tree and every path that was removed until all
// answers equal the file system's, or the time is up; a failure lists the
// answers that still differ and the last lines of the log.
void check_tree(ServerFixture& fixture, ConsistencyChecker& checker,
                TreeWorkload& tree, const std::string& label) {
  tree.Note("check");
  std::vector<std::string> removed = tree.Removed();
  std::vector<std::string> paths = tree.Existing();
  paths.insert(paths.end(), removed.begin(), removed.end());

  const milliseconds timeout(
      env_int("OSTREVEL_CONSISTENCY_WAIT_MS", kCatchUpMilliseconds));
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> mismatches;
  int rounds = 0;
  status_t result =
      checker.WaitUntilConsistent(paths, timeout, &mismatches, &rounds);
  ASSERT_EQ(result, B_OK) << fixture.Describe(result);
  // Once the answers match, the records the server refreshed for them are
  // published: a second round, mostly read from shared memory when that is
  // the mode, must match at once.
  if (mismatches.empty()) {
    result = checker.CheckPaths(paths, &mismatches);
    ASSERT_EQ(result, B_OK) << fixture.Describe(result);
  }
  auto waited = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - start);
  printf("%s: %zu paths (%zu removed), %d round(s), %lld ms, %zu "
         "mismatch(es)\n",
         label.c_str(), paths.size(), removed.size(), rounds,
         (long long)waited.count(), mismatches.size());
  if (mismatches.empty())
    return;

  std::string text;
  for (size_t i = 0; i < mismatches.size() && i < kMismatchesShown; i++)
    text += "  " + mismatches[i] + "\n";
  std::string recent;
  const std::vector<std::string>& lines = tree.Log();
  size_t first =
      lines.size() > kLogLinesShown ? lines.size() - kLogLinesShown : 0;
  for (size_t i = first; i < lines.size(); i++)
    recent += "  " + std::to_string(i) + ": " + lines[i] + "\n";
  ADD_FAILURE() << mismatches.size() << " answer(s) differ from the file "
                << "system " << timeout.count()
                << " ms after the changes stopped (tree " << fixture.Tree()
                << "):\n"
                << text << "last lines of the log:\n"
                << recent;
}

// Writes the whole log to the file that OSTREVEL_CONSISTENCY_LOG names.
void write_log(const TreeWorkload& tree) {
  const char* path = getenv("OSTREVEL_CONSISTENCY_LOG");
  if (path == nullptr || *path == '\0')
    return;
  std::ofstream file(path);
  for (const std::string& line : tree.Log())
    file << line << "\n";
}

// Asks the server as a line of the log says ("stat PATH" or "list PATH").
// B_BAD_VALUE for a line that is no question; otherwise the client's result.
status_t ask(ostrevel::Client& client, TreeWorkload& tree,
             const std::string& line,
             ostrevel::Freshness freshness = ostrevel::Freshness::kCached) {
  bool stat = line.rfind("stat ", 0) == 0;
  bool list = line.rfind("list ", 0) == 0;
  if (!stat && !list)
    return B_BAD_VALUE;
  std::string path = tree.Absolute(line.substr(5, line.find(" =>") - 5));
  status_t status;
  status_t result;
  if (stat) {
    ostrevel::StatRecord st;
    result = client.Stat(path.c_str(), &status, &st, freshness);
  } else {
    std::vector<ostrevel::DirectoryEntry> entries;
    result = client.ReadDirectory(path.c_str(), &status, &entries);
  }
  if (result == B_OK) {
    tree.Note((stat ? "stat " : "list ") + tree.Relative(path) + " => " +
              describe_status(status));
  }
  return result;
}

class ConsistencyTest
    : public ::testing::TestWithParam<std::tuple<uint32, ostrevel::Freshness>> {
};

TEST_P(ConsistencyTest, AnswersMatchTheFileSystemAfterRandomChanges) {
  const uint32 seed = std::get<0>(GetParam());
  const ostrevel::Freshness freshness = std::get<1>(GetParam());
  const int operations =
      std::max(1, env_int("OSTREVEL_CONSISTENCY_OPS", kDefaultOperations));
  const bool log = env_int("OSTREVEL_CONSISTENCY_PRINT", 0) != 0;
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (replay: OSTREVEL_CONSISTENCY_SEED=" + std::to_string(seed) +
               " OSTREVEL_CONSISTENCY_OPS=" + std::to_string(operations) +
               ")");

  ServerFixture fixture;
  ASSERT_TRUE(fixture.Start());
  ostrevel::Client& client = fixture.Client();
  ConsistencyChecker checker(&client, freshness);

  TreeWorkload tree(fixture.Tree(), seed);
  tree.Build();
  std::mt19937 asking(seed ^ 0x9e3779b9u);
  std::uniform_int_distribution<int> percent(0, 99);

  int done = 0;
  for (int checkpoint = 1; checkpoint <= kCheckpoints; checkpoint++) {
    int until = operations * checkpoint / kCheckpoints;
    for (; done < until; done++) {
      size_t logged = tree.Log().size();
      tree.Step();

      // What is asked between changes decides what the cache holds when
      // the next change arrives. The answers may lag behind the file
      // system here; only the transport must work.
      status_t result = B_OK;
      if (percent(asking) < 30)
        result = ask(client, tree,
                     "stat " + tree.Relative(tree.RandomPathToAsk()),
                     freshness);
      if (result == B_OK && percent(asking) < 8)
        result = ask(client, tree,
                     "list " + tree.Relative(tree.RandomDirectoryToList()));
      ASSERT_EQ(result, B_OK) << fixture.Describe(result);
      for (size_t i = logged; log && i < tree.Log().size(); i++)
        printf("%s\n", tree.Log()[i].c_str());
    }

    check_tree(fixture, checker, tree,
               "seed " + std::to_string(seed) + ", after " +
                   std::to_string(done) + " operations");
  }
  // Otherwise the shared mode would have checked nothing of its own.
  if (freshness == ostrevel::Freshness::kCached) {
    printf("seed %u: %llu answer(s) from shared memory\n", seed,
           (unsigned long long)client.SharedAnswers());
    EXPECT_GT(client.SharedAnswers(), 0u);
  } else {
    EXPECT_EQ(client.SharedAnswers(), 0u);
  }
  write_log(tree);
  EXPECT_TRUE(fixture.StopInOrder());
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ConsistencyTest,
    ::testing::Combine(::testing::ValuesIn(seeds_to_run()),
                       ::testing::Values(ostrevel::Freshness::kCached,
                                         ostrevel::Freshness::kFresh)),
    [](const ::testing::TestParamInfo<ConsistencyTest::ParamType>& info) {
      return "seed" + std::to_string(std::get<0>(info.param)) +
             (std::get<1>(info.param) == ostrevel::Freshness::kCached
                  ? "_shared"
                  : "_asked");
    });

// Runs a log again, as written or cut down to the lines that still show a
// fault: OSTREVEL_CONSISTENCY_SCRIPT=<file>. Questions are asked, changes
// made, and the tree is checked at the end.
std::vector<std::string> scripts_to_run() {
  const char* script = getenv("OSTREVEL_CONSISTENCY_SCRIPT");
  if (script == nullptr || *script == '\0')
    return {};
  return {script};
}

class ConsistencyScriptTest : public ::testing::TestWithParam<std::string> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConsistencyScriptTest);

TEST_P(ConsistencyScriptTest, AnswersMatchTheFileSystemAfterTheScript) {
  std::ifstream script(GetParam());
  ASSERT_TRUE(script.good()) << "cannot read " << GetParam();

  ServerFixture fixture;
  ASSERT_TRUE(fixture.Start());
  ConsistencyChecker checker(&fixture.Client());
  TreeWorkload tree(fixture.Tree(), 0);
  int lines = 0;
  for (std::string line; std::getline(script, line); lines++) {
    if (tree.Apply(line))
      continue;
    if (line == "check") {
      check_tree(fixture, checker, tree,
                 "script, line " + std::to_string(lines + 1));
      continue;
    }
    status_t result = ask(fixture.Client(), tree, line);
    ASSERT_TRUE(result == B_OK || result == B_BAD_VALUE)
        << fixture.Describe(result);
  }
  check_tree(fixture, checker, tree,
             "script, end (" + std::to_string(lines) + " lines)");
  write_log(tree);
  EXPECT_TRUE(fixture.StopInOrder());
}

INSTANTIATE_TEST_SUITE_P(Script, ConsistencyScriptTest,
                         ::testing::ValuesIn(scripts_to_run()));

// --- How long the server takes to follow a change ---------------------------

// Polls until `reflected` holds, at most `limit`, without a pause between
// tries; the time it took, or a negative duration when it never held.
template <typename Condition>
std::chrono::microseconds time_until(Condition reflected,
                                     std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  if (!testsupport::eventually(reflected, limit, std::chrono::microseconds(0)))
    return std::chrono::microseconds(-1);
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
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
  ostrevel::StatRecord st;
  ASSERT_EQ(client.Stat(file.c_str(), &status, &st), B_OK);
  ASSERT_EQ(status, B_OK);

  status_t failure = B_OK;
  auto stat_of = [&](const std::string& path, status_t* answer,
                     ostrevel::StatRecord* record) {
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
                 st.mtime == seconds;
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
    std::int64_t node = st.ino;
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    auto took = time_until(
        [&] {
          return stat_of(to, &status, &st) && status == B_OK &&
                 st.ino == node;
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
