// The watched roots' journal against the size of the tree: a since-query
// after 10 changes in a watched root of many files (1,000,000 by default),
// and git status of a repository of 100,000 files with the fsmonitor hook
// and without it, side by side. Starts its own server.
//
//   journal_bench [FILES [GIT_FILES]]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <ostrevel/Client.h>

#include "tests/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start)
      .count();
}

void make_tree(const std::string& root, int files, int perDirectory) {
  for (int f = 0; f < files; f++) {
    std::string directory = root + "/d" + std::to_string(f / perDirectory);
    if (f % perDirectory == 0)
      fs::create_directories(directory);
    std::string path = directory + "/file-" + std::to_string(f);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
      ::close(fd);
  }
}

bool watch(ostrevel::Client& client, const std::string& root,
           ostrevel::WatchProgress* progress) {
  ostrevel::status_t status;
  do {
    if (client.Watch(root.c_str(), &status, progress) != ostrevel::kOk ||
        status != ostrevel::kOk) {
      return false;
    }
  } while (!progress->done);
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median wall time of `command` run `runs` times, in milliseconds.
double time_command(const std::string& command, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0)
      return -1;
    times.push_back(micros_since(start) / 1000);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::max(argc > 1 ? atoi(argv[1]) : 1000000, 1000);
  const int gitFiles = argc > 2 ? atoi(argv[2]) : 100000;
  e2e::Sandbox sandbox;
  e2e::ServerProcess server(sandbox);
  if (!server.Start() || !server.WaitForPort())
    return 1;
  ostrevel::Client client(60000000);
  if (client.Connect() != ostrevel::kOk)
    return 1;

  // 1. A since-query after 10 changes in a root of `files` files.
  const std::string root = sandbox.Tree() + "/many";
  Clock::time_point start = Clock::now();
  make_tree(root, files, 1000);
  printf("made %d files in %.1f s\n", files, micros_since(start) / 1e6);
  ostrevel::WatchProgress progress;
  start = Clock::now();
  if (!watch(client, root, &progress))
    return 1;
  printf("watched: %lld directories, %lld files in %.1f s, %.1f MiB\n",
         (long long)progress.directories, (long long)progress.files,
         micros_since(start) / 1e6, progress.memory / 1048576.0);
  std::string token = progress.token;
  std::vector<double> times;
  size_t answered = 0;
  for (int round = 0; round < 50; round++) {
    for (int i = 0; i < 10; i++) {
      std::string path = root + "/d" +
                         std::to_string((round * 10 + i) % (files / 1000)) +
                         "/new-" + std::to_string(round * 10 + i);
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0)
        ::close(fd);
    }
    ostrevel::status_t status;
    ostrevel::ChangeSet changes;
    start = Clock::now();
    if (client.Changes(root.c_str(), token.c_str(), &status, &changes) !=
            ostrevel::kOk ||
        status != ostrevel::kOk || changes.everything) {
      return 1;
    }
    times.push_back(micros_since(start));
    answered = changes.paths.size();
    token = changes.token;
  }
  printf("since-query after 10 changes in %d files: median %.0f us, max "
         "%.0f us (%zu paths, their directories included)\n",
         files, median(times), *std::max_element(times.begin(), times.end()),
         answered);

  // 2. git status of `gitFiles` files, with the hook and without.
  const std::string repo = sandbox.Tree() + "/repo";
  make_tree(repo, gitFiles, 100);
  const std::string git = "cd " + repo + " && git -c user.name=b "
                          "-c user.email=b@example.org ";
  const std::string quiet = " > /dev/null 2>&1";
  if (std::system((git + "init -q . && " + git + "add -A && " + git +
                   "commit -qm tree" + quiet).c_str()) != 0) {
    return 1;
  }
  const std::string hook = OSTREVEL_JOURNAL_BENCH_CLIENT " fsmonitor";
  if (std::system((git + "config core.fsmonitor '" + hook + "'" + quiet)
                      .c_str()) != 0 ||
      std::system((git + "config core.untrackedCache true" + quiet).c_str()) !=
          0) {
    return 1;
  }
  // The first runs watch the work tree and write the token.
  for (int i = 0; i < 3; i++) {
    if (std::system((git + "status" + quiet).c_str()) != 0)
      return 1;
  }
  double with = time_command(git + "status" + quiet, 7);
  double without = time_command(git + "-c core.fsmonitor= status" + quiet, 7);
  printf("git status of %d files: %.1f ms with the hook, %.1f ms without "
         "(%.1fx)\n", gitFiles, with, without, without / with);
  return server.Stop(SIGTERM) == 0 ? 0 : 1;
}
