// One run of the server against the file system: the stat of the same
// cached paths through the server (asked each time, never read from the
// shared table: bench/SharedTableBench.cpp measures that) and by the direct
// stat() call, and the
// listing of a 1,000-entry directory through the server and by opendir and
// readdir with an lstat of each entry. Prints each median and the ratio.
//
// Starts its own server in a fresh port namespace and builds its own tree.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"

namespace {

const int kSamples = 31;
const int kStatRounds = 200;
const int kStatPaths = 10;
const int kListingEntries = 1000;

// The median, over kSamples runs of `body`, of its time divided by `count`,
// in microseconds.
double median_microseconds(int count, const std::function<bool()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < kSamples; i++) {
    auto start = std::chrono::steady_clock::now();
    if (!body())
      return -1;
    std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    samples.push_back(elapsed.count() / count);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void report(const char* what, double server, double direct) {
  printf("%-34s server %10.2f us   direct %10.2f us   ratio %6.2f\n", what,
         server, direct, direct > 0 ? server / direct : 0.0);
}

}  // namespace

int main() {
  e2e::Sandbox sandbox;
  std::vector<std::string> paths;
  sandbox.MakeDirectory("a/b/c");
  for (int i = 0; i < kStatPaths; i++) {
    paths.push_back(sandbox.Tree("a/b/c/file" + std::to_string(i)));
    sandbox.MakeFile("a/b/c/file" + std::to_string(i));
  }
  sandbox.MakeDirectory("list");
  for (int i = 0; i < kListingEntries; i++)
    sandbox.MakeFile("list/entry-" + std::to_string(i));
  const std::string list = sandbox.Tree("list");

  e2e::ServerProcess server(sandbox);
  ostrevel::Client client;
  if (!server.Start() || !server.WaitForPort() || client.Connect() != B_OK) {
    fprintf(stderr, "server_bench: cannot start the server\n");
    return 1;
  }

  auto serverStats = [&] {
    for (int round = 0; round < kStatRounds; round++) {
      for (const std::string& path : paths) {
        status_t status;
        ostrevel::StatRecord st;
        if (client.Stat(path.c_str(), &status, &st,
                        ostrevel::Freshness::kFresh) != B_OK ||
            status != B_OK) {
          return false;
        }
      }
    }
    return true;
  };
  auto directStats = [&] {
    for (int round = 0; round < kStatRounds; round++) {
      for (const std::string& path : paths) {
        struct ::stat st;
        if (::stat(path.c_str(), &st) != 0)
          return false;
      }
    }
    return true;
  };
  auto serverListing = [&] {
    status_t status;
    std::vector<ostrevel::DirectoryEntry> entries;
    return client.ReadDirectory(list.c_str(), &status, &entries) == B_OK &&
           status == B_OK && entries.size() == size_t(kListingEntries + 2);
  };
  auto directListing = [&] {
    DIR* dir = ::opendir(list.c_str());
    if (dir == nullptr)
      return false;
    size_t count = 0;
    while (struct ::dirent* entry = ::readdir(dir)) {
      struct ::stat st;
      if (::lstat((list + "/" + entry->d_name).c_str(), &st) == 0)
        count++;
    }
    ::closedir(dir);
    return count == size_t(kListingEntries + 2);
  };

  // Fills the cache, so that both sides measure their steady state.
  if (!serverStats() || !serverListing() || !directStats() ||
      !directListing()) {
    fprintf(stderr, "server_bench: a request failed\n");
    return 1;
  }

  printf("medians of %d samples, per operation\n", kSamples);
  const int stats = kStatRounds * kStatPaths;
  double serverStat = median_microseconds(stats, serverStats);
  double directStat = median_microseconds(stats, directStats);
  report("stat of a cached path", serverStat, directStat);
  double serverList = median_microseconds(1, serverListing);
  double directList = median_microseconds(1, directListing);
  report("listing of 1000 entries", serverList, directList);
  return serverStat < 0 || directStat < 0 || serverList < 0 || directList < 0;
}
