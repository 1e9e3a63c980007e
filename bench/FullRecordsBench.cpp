// One run of the full-record requests against the kernel, side by side:
//   - the listing with records of a cached 1,000-entry directory against
//     readdir and an fstatat of each entry (target: at most 0.2 times);
//   - 1,000 cached paths in one many-stats request against 1,000 stat()
//     calls (target: at most 1.0 times);
//   - every directory of a 100,000-file tree listed with records by a
//     server that has cached nothing, against the same walk through the
//     kernel (target: at most 3 times), and the same crawl again from the
//     cache (target: at most 0.5 times).
// The kernel's own caches are warm for both sides: the tree was just made.
// Prints each median and the ratio.
//
// Starts its own servers in a fresh port namespace and builds its own tree.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"

namespace {

const int kSamples = 31;
const int kColdSamples = 3;
const int kListingEntries = 1000;
const int kStatPaths = 1000;
// The crawled tree: kTopDirectories directories of kSubdirectories
// directories of kFilesPerDirectory files.
const int kTopDirectories = 10;
const int kSubdirectories = 100;
const int kFilesPerDirectory = 100;
const size_t kTreeFiles =
    size_t(kTopDirectories) * kSubdirectories * kFilesPerDirectory;
const size_t kTreeNodes =
    kTreeFiles + kTopDirectories * (1 + kSubdirectories);

// The median, over `samples` runs of `body`, of its time in microseconds;
// `before` runs ahead of each sample, untimed.
double median_microseconds(int samples, const std::function<bool()>& body,
                           const std::function<bool()>& before = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < samples; i++) {
    if (before && !before())
      return -1;
    auto start = std::chrono::steady_clock::now();
    if (!body())
      return -1;
    std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    times.push_back(elapsed.count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool report(const char* what, double server, double kernel, double target) {
  double ratio = kernel > 0 ? server / kernel : 0.0;
  printf("%-44s server %11.1f us   kernel %11.1f us   ratio %5.2f"
         "   (target <= %.1f)\n",
         what, server, kernel, ratio, target);
  return server >= 0 && kernel >= 0;
}

// Lists the directory open at `fd` with an fstatat of each entry, and the
// directories below it likewise; adds the nodes seen (not "." and "..") to
// `*count`. Takes the descriptor.
bool kernel_walk(int fd, size_t* count) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (struct ::dirent* entry = ::readdir(dir)) {
    struct ::stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    (*count)++;
    if (S_ISDIR(st.st_mode)) {
      int below = ::openat(fd, entry->d_name,
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (below < 0 || !kernel_walk(below, count)) {
        ok = false;
        break;
      }
    }
  }
  ::closedir(dir);
  return ok;
}

bool kernel_crawl(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t count = 0;
  return fd >= 0 && kernel_walk(fd, &count) && count == kTreeNodes;
}

// Every directory below `root` listed with records, breadth first.
bool server_crawl(ostrevel::Client& client, const std::string& root) {
  std::vector<std::string> queue = {root};
  size_t count = 0;
  std::vector<ostrevel::FullDirectoryEntry> entries;
  for (size_t next = 0; next < queue.size(); next++) {
    status_t status;
    if (client.ReadDirectoryFull(queue[next].c_str(), &status, &entries) !=
            ostrevel::kOk ||
        status != ostrevel::kOk) {
      return false;
    }
    for (const ostrevel::FullDirectoryEntry& entry : entries) {
      if (entry.name == "." || entry.name == "..")
        continue;
      if (entry.status != ostrevel::kOk)
        return false;
      count++;
      if ((entry.record.mode & S_IFMT) == S_IFDIR)
        queue.push_back(queue[next] + "/" + entry.name);
    }
  }
  return count == kTreeNodes;
}

}  // namespace

int main() {
  e2e::Sandbox sandbox;
  sandbox.MakeDirectory("list");
  std::vector<std::string> paths;
  for (int i = 0; i < kListingEntries; i++) {
    sandbox.MakeFile("list/entry-" + std::to_string(i));
    paths.push_back(sandbox.Tree("list/entry-" + std::to_string(i)));
  }
  const std::string list = sandbox.Tree("list");
  for (int top = 0; top < kTopDirectories; top++) {
    for (int sub = 0; sub < kSubdirectories; sub++) {
      std::string directory =
          "tree/t" + std::to_string(top) + "/s" + std::to_string(sub);
      sandbox.MakeDirectory(directory);
      for (int file = 0; file < kFilesPerDirectory; file++)
        sandbox.MakeFile(directory + "/f" + std::to_string(file));
    }
  }
  const std::string tree = sandbox.Tree("tree");

  auto server = std::make_unique<e2e::ServerProcess>(sandbox);
  auto client = std::make_unique<ostrevel::Client>();
  auto startServer = [&] {
    if (server->IsRunning())
      server->Stop(SIGTERM);
    server = std::make_unique<e2e::ServerProcess>(sandbox);
    client = std::make_unique<ostrevel::Client>(60000000);
    return server->Start() && server->WaitForPort() &&
           client->Connect() == ostrevel::kOk;
  };
  if (!startServer()) {
    fprintf(stderr, "full_records_bench: cannot start the server\n");
    return 1;
  }

  auto serverListing = [&] {
    status_t status;
    std::vector<ostrevel::FullDirectoryEntry> entries;
    return client->ReadDirectoryFull(list.c_str(), &status, &entries) ==
               ostrevel::kOk &&
           status == ostrevel::kOk &&
           entries.size() == size_t(kListingEntries + 2);
  };
  auto kernelListing = [&] {
    int fd = ::open(list.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr)
      return false;
    size_t count = 0;
    while (struct ::dirent* entry = ::readdir(dir)) {
      struct ::stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        count++;
    }
    ::closedir(dir);
    return count == size_t(kListingEntries + 2);
  };
  auto serverStats = [&] {
    std::vector<ostrevel::PathStat> answers;
    if (client->StatMany(paths, &answers) != ostrevel::kOk)
      return false;
    for (const ostrevel::PathStat& answer : answers) {
      if (answer.status != ostrevel::kOk)
        return false;
    }
    return answers.size() == size_t(kStatPaths);
  };
  auto kernelStats = [&] {
    for (const std::string& path : paths) {
      struct ::stat st;
      if (::stat(path.c_str(), &st) != 0)
        return false;
    }
    return true;
  };

  // Fills the cache, so that both sides measure their steady state.
  if (!serverListing() || !serverStats() || !kernelListing() ||
      !kernelStats() || !kernel_crawl(tree)) {
    fprintf(stderr, "full_records_bench: a request failed\n");
    return 1;
  }

  printf("medians of %d samples (cold crawl: %d, each by a new server)\n",
         kSamples, kColdSamples);
  bool ok = true;
  ok &= report("listing with records, 1000 cached entries",
               median_microseconds(kSamples, serverListing),
               median_microseconds(kSamples, kernelListing), 0.2);
  ok &= report("1000 cached paths in one request",
               median_microseconds(kSamples, serverStats),
               median_microseconds(kSamples, kernelStats), 1.0);

  auto serverCrawl = [&] { return server_crawl(*client, tree); };
  auto kernelCrawl = [&] { return kernel_crawl(tree); };
  double cold = median_microseconds(kColdSamples, serverCrawl, startServer);
  double kernel = median_microseconds(kColdSamples, kernelCrawl);
  ok &= report("crawl of 100000 files with records, cold", cold, kernel,
               3.0);
  ok &= report("the same crawl again, from the cache",
               median_microseconds(kColdSamples, serverCrawl),
               median_microseconds(kColdSamples, kernelCrawl), 0.5);
  server->Stop(SIGTERM);
  return ok ? 0 : 1;
}
