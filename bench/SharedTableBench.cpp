// One run of stat answers read from the server's shared stat table against
// the direct stat() call, side by side: a hot path, 10,000 distinct cached
// paths in random order, each through the default (read-your-writes: a
// probe of the server's queue and its counts first) and the mode that
// accepts a lag; 10,000 names absent from listed directories against the
// kernel's failing stat() of the same paths; and 1 to 16 processes stat-ing cached paths for 3 s each
// way through the default. Prints each figure, the ratios, and the share of
// answers that came from shared memory.
//
// Starts its own server in a fresh port namespace and builds its own tree.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kSamples = 15;
const int kHotRounds = 20000;
const int kDirectories = 100;
const int kFilesPerDirectory = 100;
const int kProcessCounts[] = {1, 2, 4, 8, 16};
const std::chrono::seconds kProcessRun(3);

bool client_stat(
    ostrevel::Client& client, const std::string& path,
    ostrevel::Freshness freshness = ostrevel::Freshness::kCached) {
  ostrevel::status_t status;
  ostrevel::StatRecord st;
  return client.Stat(path.c_str(), &status, &st, freshness) ==
             ostrevel::kOk &&
         status == ostrevel::kOk;
}

// The server's resident shared memory (its table's pages) in bytes, from
// /proc/<pid>/status; -1 when unknown.
long long resident_shared_bytes(pid_t pid) {
  FILE* file = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(),
                     "r");
  if (file == nullptr)
    return -1;
  char line[256];
  long long kilobytes = -1;
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (sscanf(line, "RssShmem: %lld kB", &kilobytes) == 1)
      break;
  }
  fclose(file);
  return kilobytes < 0 ? -1 : kilobytes * 1024;
}

bool kernel_stat(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A stat of a path that names nothing, answered so.
bool client_miss(ostrevel::Client& client, const std::string& path,
                 ostrevel::Freshness freshness) {
  ostrevel::status_t status;
  ostrevel::StatRecord st;
  return client.Stat(path.c_str(), &status, &st, freshness) ==
             ostrevel::kOk &&
         status == ostrevel::kEntryNotFound;
}

bool kernel_miss(const std::string& path) {
  struct ::stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The median, over kSamples runs of `body`, of its time divided by
// `count`, in nanoseconds; negative when `body` failed.
double median_nanoseconds(size_t count, const std::function<bool()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < kSamples; i++) {
    auto start = Clock::now();
    if (!body())
      return -1;
    std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    samples.push_back(elapsed.count() / double(count));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void report(const char* what, double shared, double lagging, double kernel,
            const char* unit) {
  printf("%-36s default %8.1f %s  lagging %8.1f %s  stat() %8.1f %s  "
         "ratios %5.2f %5.2f\n",
         what, shared, unit, lagging, unit, kernel, unit,
         kernel > 0 ? shared / kernel : 0.0,
         kernel > 0 ? lagging / kernel : 0.0);
}

// Runs `count` processes that each stat `paths` in turn, through a client
// of their own or directly, from a common start for kProcessRun; the
// aggregate stats per second.
double aggregate_rate(int count, bool shared,
                      const std::vector<std::string>& paths) {
  int results[2];
  if (pipe(results) != 0)
    return -1;
  const auto start = Clock::now() + std::chrono::milliseconds(300);
  std::vector<pid_t> children;
  for (int i = 0; i < count; i++) {
    pid_t child = fork();
    if (child == 0) {
      close(results[0]);
      ostrevel::Client client;
      if (shared && client.Connect() != ostrevel::kOk)
        _exit(1);
      // Warm: the table is mapped and the paths' answers are there.
      for (const std::string& path : paths) {
        if (shared ? !client_stat(client, path) || !client_stat(client, path)
                   : !kernel_stat(path)) {
          _exit(1);
        }
      }
      while (Clock::now() < start) {
      }
      const auto end = start + kProcessRun;
      long long done = 0;
      size_t at = size_t(i) * 7;
      while (true) {
        for (int j = 0; j < 64; j++) {
          const std::string& path = paths[at++ % paths.size()];
          if (shared ? !client_stat(client, path) : !kernel_stat(path))
            _exit(1);
        }
        done += 64;
        if (Clock::now() >= end)
          break;
      }
      if (write(results[1], &done, sizeof(done)) != sizeof(done))
        _exit(1);
      _exit(0);
    }
    children.push_back(child);
  }
  close(results[1]);
  long long total = 0;
  bool failed = false;
  for (size_t i = 0; i < children.size(); i++) {
    long long done = 0;
    if (read(results[0], &done, sizeof(done)) != sizeof(done))
      failed = true;
    total += done;
  }
  close(results[0]);
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  return failed ? -1 : double(total) / kProcessRun.count();
}

}  // namespace

int main() {
  e2e::Sandbox sandbox;
  sandbox.MakeDirectory("a/b/c");
  sandbox.MakeFile("a/b/c/hot");
  const std::string hot = sandbox.Tree("a/b/c/hot");
  std::vector<std::string> paths =
      sandbox.MakeFiles("many", kDirectories, kFilesPerDirectory);
  std::shuffle(paths.begin(), paths.end(), std::mt19937(1));

  e2e::ServerProcess server(sandbox);
  ostrevel::Client client;
  if (!server.Start() || !server.WaitForPort() ||
      client.Connect() != ostrevel::kOk) {
    fprintf(stderr, "shared_table_bench: cannot start the server\n");
    return 1;
  }
  // Twice: the first asks (and caches), the second maps the table.
  for (int i = 0; i < 2; i++) {
    for (const std::string& path : paths) {
      if (!client_stat(client, path)) {
        fprintf(stderr, "shared_table_bench: a request failed\n");
        return 1;
      }
    }
    client_stat(client, hot);
  }

  const long long table = resident_shared_bytes(server.Pid());
  printf("shared table: %lld bytes resident for %zu cached files, %.1f "
         "bytes per file\n",
         table, paths.size() + 1, double(table) / double(paths.size() + 1));
  printf("medians of %d samples, per stat\n", kSamples);
  const uint64_t before = client.SharedAnswers();
  auto hot_rounds = [&](ostrevel::Freshness freshness) {
    return median_nanoseconds(kHotRounds, [&] {
      for (int i = 0; i < kHotRounds; i++) {
        if (!client_stat(client, hot, freshness))
          return false;
      }
      return true;
    });
  };
  auto many_rounds = [&](ostrevel::Freshness freshness) {
    return median_nanoseconds(paths.size(), [&] {
      for (const std::string& path : paths) {
        if (!client_stat(client, path, freshness))
          return false;
      }
      return true;
    });
  };
  double sharedHot = hot_rounds(ostrevel::Freshness::kCached);
  double laggingHot = hot_rounds(ostrevel::Freshness::kLagging);
  double kernelHot = median_nanoseconds(kHotRounds, [&] {
    for (int i = 0; i < kHotRounds; i++) {
      if (!kernel_stat(hot))
        return false;
    }
    return true;
  });
  report("hot cached path", sharedHot, laggingHot, kernelHot, "ns");

  double sharedMany = many_rounds(ostrevel::Freshness::kCached);
  double laggingMany = many_rounds(ostrevel::Freshness::kLagging);
  double kernelMany = median_nanoseconds(paths.size(), [&] {
    for (const std::string& path : paths) {
      if (!kernel_stat(path))
        return false;
    }
    return true;
  });
  report("10,000 cached paths, random order", sharedMany, laggingMany,
         kernelMany, "ns");
  const uint64_t asked =
      2 * uint64_t(kSamples) * (kHotRounds + paths.size());
  printf("answers from shared memory: %llu of %llu\n",
         (unsigned long long)(client.SharedAnswers() - before),
         (unsigned long long)asked);

  // Listed, the directories are complete: a name absent there is answered
  // as not found from shared memory.
  std::vector<std::string> misses;
  for (int d = 0; d < kDirectories; d++) {
    ostrevel::status_t status;
    std::vector<ostrevel::DirectoryEntry> entries;
    const std::string dir = sandbox.Tree("many/d" + std::to_string(d));
    if (client.ReadDirectory(dir.c_str(), &status, &entries) !=
            ostrevel::kOk ||
        status != ostrevel::kOk) {
      fprintf(stderr, "shared_table_bench: a listing failed\n");
      return 1;
    }
  }
  for (const std::string& path : paths)
    misses.push_back(path + ".h");
  const uint64_t beforeMisses = client.SharedAnswers();
  auto miss_rounds = [&](ostrevel::Freshness freshness) {
    return median_nanoseconds(misses.size(), [&] {
      for (const std::string& path : misses) {
        if (!client_miss(client, path, freshness))
          return false;
      }
      return true;
    });
  };
  double sharedMiss = miss_rounds(ostrevel::Freshness::kCached);
  double laggingMiss = miss_rounds(ostrevel::Freshness::kLagging);
  double kernelMiss = median_nanoseconds(misses.size(), [&] {
    for (const std::string& path : misses) {
      if (!kernel_miss(path))
        return false;
    }
    return true;
  });
  report("10,000 misses in listed directories", sharedMiss, laggingMiss,
         kernelMiss, "ns");
  printf("misses answered from shared memory: %llu of %llu\n",
         (unsigned long long)(client.SharedAnswers() - beforeMisses),
         (unsigned long long)(2 * uint64_t(kSamples) * misses.size()));

  printf("aggregate stats per second over %lld s, 10,000 cached paths\n",
         (long long)kProcessRun.count());
  double sharedOne = 0;
  bool failed = sharedHot < 0 || laggingHot < 0 || kernelHot < 0 ||
                sharedMany < 0 || laggingMany < 0 || kernelMany < 0 ||
                sharedMiss < 0 || laggingMiss < 0 || kernelMiss < 0;
  for (int count : kProcessCounts) {
    double shared = aggregate_rate(count, true, paths);
    double kernel = aggregate_rate(count, false, paths);
    if (count == 1)
      sharedOne = shared;
    char what[64];
    snprintf(what, sizeof(what), "%2d process(es)", count);
    printf("%-40s shared %12.0f /s   stat() %12.0f /s   ratio %6.2f   "
           "x one client %5.2f\n",
           what, shared, kernel, kernel > 0 ? shared / kernel : 0.0,
           sharedOne > 0 ? shared / sharedOne : 0.0);
    failed = failed || shared < 0 || kernel < 0;
  }
  return failed ? 1 : 0;
}
