// The watched roots' journal against the size of the tree: a since-query
// after 10 changes in a watched root of many files (1,000,000 by default);
// git status of a repository of 100,000 files with the fsmonitor hook and
// without it, side by side, with git's own account of what each run did
// and of the hook's share; and a since-query after an overflow of the
// kernel's queue under the watched work tree. Starts its own server.
//
//   journal_bench [FILES [GIT_FILES]]
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int max_queued_events() {
  int value = 16384;
  if (FILE* file = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(file, "%d", &value) != 1)
      value = 16384;
    fclose(file);
  }
  return value;
}

// What git's trace2 (GIT_TRACE2_PERF) says of one run: its time and the
// hook process's (milliseconds), the files it lstat'ed, and whether it
// used a list of paths the fsmonitor hook answered.
struct GitRun {
  double total = 0;
  double hook = 0;
  int64_t lstats = 0;
  bool asked = false;
};

bool read_git_trace(const std::string& path, GitRun* run) {
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr)
    return false;
  *run = GitRun();
  char line[4096];
  while (fgets(line, sizeof(line), file) != nullptr) {
    // time file | d0 | main | event | repo | absolute | relative | category
    // | message
    std::vector<std::string> fields;
    for (char* at = line; ; ) {
      char* bar = strchr(at, '|');
      fields.emplace_back(at, bar != nullptr ? bar - at : strlen(at));
      if (bar == nullptr)
        break;
      at = bar + 1;
    }
    if (fields.size() < 9)
      continue;
    const std::string& event = fields[3];
    const std::string& message = fields[8];
    if (event.find("child_exit") != std::string::npos)
      run->hook += atof(fields[6].c_str()) * 1000;
    else if (event.find("atexit") != std::string::npos)
      run->total = atof(fields[5].c_str()) * 1000;
    // Counted only when git took the hook's answer as a list of paths.
    else if (message.find("apply_count:") != std::string::npos)
      run->asked = true;
    for (const char* counter : {"preload/sum_lstat:", "refresh/sum_lstat:"}) {
      size_t at = message.find(counter);
      if (at != std::string::npos)
        run->lstats += atoll(message.c_str() + at + strlen(counter));
    }
  }
  fclose(file);
  return run->total > 0;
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

  // 2. git status of `gitFiles` files, with the hook and without: two
  // copies of one repository, one set up with the hook, the other never,
  // so that a run without the hook never takes the hook's state away from
  // the next run with it (git drops its fsmonitor data from an index it
  // reads without a hook). The runs alternate, so that both meet the same
  // load.
  const std::string repo = sandbox.Tree() + "/repo";
  const std::string scanned = sandbox.Tree() + "/scanned";
  make_tree(repo, gitFiles, 100);
  const std::string quiet = " > /dev/null 2>&1";
  auto git = [](const std::string& where) {
    return "cd " + where + " && git -c user.name=b -c user.email=b@example.org ";
  };
  const std::string hook = OSTREVEL_JOURNAL_BENCH_HOOK;
  if (std::system((git(repo) + "init -q . && " + git(repo) + "add -A && " +
                   git(repo) + "commit -qm tree && " + git(repo) +
                   "config core.untrackedCache true && cp -a " + repo + " " +
                   scanned + " && " + git(repo) + "config core.fsmonitor '" +
                   hook + "'" + quiet).c_str()) != 0) {
    return 1;
  }
  const std::string trace = sandbox.Base() + "/trace2";
  auto status = [&](const std::string& where, bool traced) {
    ::unlink(trace.c_str());
    std::string command = git(where);
    if (traced)
      command = "cd " + where + " && GIT_TRACE2_PERF=" + trace + " git ";
    return command + "status" + quiet;
  };
  // The first runs watch the work tree, write the token, and bring both
  // indexes' stat data up to date.
  for (int i = 0; i < 3; i++) {
    if (std::system(status(repo, false).c_str()) != 0 ||
        std::system(status(scanned, false).c_str()) != 0) {
      return 1;
    }
  }
  std::vector<double> with, without;
  for (int i = 0; i < 11; i++) {
    with.push_back(time_command(status(repo, false), 1));
    without.push_back(time_command(status(scanned, false), 1));
    if (with.back() < 0 || without.back() < 0)
      return 1;
  }
  const double withMedian = median(with), withoutMedian = median(without);
  printf("git status of %d files, untracked cache on: %.1f ms with the "
         "hook, %.1f ms without (%.2fx; medians of %zu alternating runs)\n",
         gitFiles, withMedian, withoutMedian, withMedian / withoutMedian,
         with.size());
  // What each run did, by git's own account: the files it looked at, and
  // how long the hook took.
  GitRun traced[2];
  for (int i = 0; i < 2; i++) {
    if (std::system(status(i == 0 ? repo : scanned, true).c_str()) != 0 ||
        !read_git_trace(trace, &traced[i])) {
      return 1;
    }
  }
  printf("  with the hook: %lld lstat, the hook's list used (%s), its process "
         "%.1f ms of %.1f ms; git's own work %.1f ms, %.2fx of the run "
         "without\n",
         (long long)traced[0].lstats, traced[0].asked ? "yes" : "NO",
         traced[0].hook, traced[0].total, traced[0].total - traced[0].hook,
         (traced[0].total - traced[0].hook) / withoutMedian);
  printf("  without: %lld lstat, a hook's list used (%s), %.1f ms\n",
         (long long)traced[1].lstats, traced[1].asked ? "yes" : "no",
         traced[1].total);
  if (!traced[0].asked || traced[1].asked ||
      traced[1].lstats < gitFiles || traced[0].lstats > gitFiles / 100) {
    printf("  the runs did not do what they stand for\n");
    return 1;
  }

  // 3. The kernel's queue overflows under the watched work tree while the
  // server is stopped, and 10 files change meanwhile: the rescan's
  // differences are journaled, and the since-query names them.
  ostrevel::status_t answered_status;
  ostrevel::ChangeSet before;
  if (client.Changes(repo.c_str(), "", &answered_status, &before) !=
          ostrevel::kOk ||
      answered_status != ostrevel::kOk) {
    return 1;
  }
  const int queueLength = max_queued_events();
  ::kill(server.Pid(), SIGSTOP);
  // Two files by turns: the kernel merges an event with the one before it
  // when they are the same.
  for (int i = 0; i <= queueLength; i++) {
    ::chmod((repo + (i % 2 ? "/d0/file-0" : "/d0/file-1")).c_str(),
            i % 4 < 2 ? 0600 : 0644);
  }
  for (int i = 0; i < 10; i++) {
    std::string path = repo + "/d" + std::to_string(i * 7) + "/file-" +
                       std::to_string(i * 700 + 1);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      if (::write(fd, "x", 1) != 1)
        printf("could not write %s\n", path.c_str());
      ::close(fd);
    }
  }
  ::kill(server.Pid(), SIGCONT);
  // Asked at once, while the rescan's differences are still being
  // applied, the answer is "everything" or names every changed file; asked
  // again since the same token once they are applied, it names them and
  // is not "everything".
  auto changed_found = [](const ostrevel::ChangeSet& changes) {
    int found = 0;
    for (const ostrevel::ChangedPath& changed : changes.paths) {
      for (int i = 0; i < 10; i++) {
        found += changed.path == "d" + std::to_string(i * 7) + "/file-" +
                                     std::to_string(i * 700 + 1);
      }
    }
    return found;
  };
  start = Clock::now();
  ostrevel::ChangeSet overflowed;
  double first = 0;
  bool firstEverything = false;
  int firstFound = 0;
  for (int asked = 0; ; asked++) {
    if (client.Changes(repo.c_str(), before.token.c_str(), &answered_status,
                       &overflowed) != ostrevel::kOk ||
        answered_status != ostrevel::kOk) {
      return 1;
    }
    if (asked == 0) {
      first = micros_since(start) / 1000;
      firstEverything = overflowed.everything;
      firstFound = changed_found(overflowed);
    }
    if (!overflowed.everything || micros_since(start) > 120e6)
      break;
  }
  ostrevel::ServerInfo info;
  client.Info(&info);
  printf("overflow of the kernel's queue (%d events) under a watched root "
         "of %d files, %lld nodes watched in all: %lld rescans\n",
         queueLength + 1, gitFiles, (long long)info.watchedRootNodes,
         (long long)info.rescans);
  printf("  asked at once: answered in %.0f ms, %s\n", first,
         firstEverything ? "everything"
         : firstFound == 10 ? "every changed file named"
                            : "CHANGED FILES LEFT OUT");
  printf("  since the same token once the rescan was applied (%.0f ms "
         "after): %s, %zu paths, %d of the 10 changed files\n",
         micros_since(start) / 1000,
         overflowed.everything ? "everything" : "not everything",
         overflowed.paths.size(), changed_found(overflowed));
  if ((!firstEverything && firstFound != 10) || overflowed.everything ||
      changed_found(overflowed) != 10) {
    return 1;
  }
  return server.Stop(SIGTERM) == 0 ? 0 : 1;
}
