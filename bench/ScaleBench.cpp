// The server on large trees, side by side with the kernel in one run.
//
//   scale_bench listing [DIRECTORIES [FILES]]   (default 100 x 1000)
//     Builds the tree, starts a fresh server, lists every directory once
//     through the client library, and walks the same tree with readdir and
//     fstatat: the times and their ratio, hot page cache, then (as root)
//     after dropping the caches before each side. Also the server's
//     resident memory growth per cached file, its inotify watches and its
//     descriptors.
//   scale_bench touch [FILES]                   (default 10,000)
//     Caches the files, touches each, and polls the server until every new
//     modification time is seen: the time until the last is visible.
//   scale_bench remove [DIRECTORIES [FILES]]    (default 65 x 1000)
//     Caches the tree, removes it as rm -rf does, and polls until the
//     tree's root answers "not found" (its removal comes last, and the
//     server applies notifications in order), then checks every removed
//     path. Resident memory before, at the peak and after, and the
//     server's heap (its private resident memory) before and after.
//   scale_bench lookup [DIRECTORIES [FILES [TREE]]] (default 1000 x 1000)
//     Caches DIRECTORIES x FILES files by listing them (under TREE when
//     given, where a tree made by bench/make-large-tree is used as it is),
//     then stats every path through the library's default call and counts
//     the answers read from shared memory; the memory all-in per cached
//     file (the server's private resident memory and the stat table's
//     resident pages); and the medians of 100,000 cached paths in random
//     order through the default, the lag-accepting mode and stat(), side
//     by side, with their ratios.
//
// Starts its own server in a fresh port namespace, with the limits it was
// given (no limit is raised).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/PID/status in KiB, or -1.
long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t length = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line[length] == ':')
      return std::stol(line.substr(length + 1));
  }
  return -1;
}

long rss_bytes(pid_t pid) {
  return status_kib(pid, "VmRSS") * 1024;
}

// Resets the peak resident size that VmHWM reports.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The descriptors the process holds, and its inotify watches.
void count_descriptors(pid_t pid, long* descriptors, long* watches) {
  *descriptors = 0;
  *watches = 0;
  std::string base = "/proc/" + std::to_string(pid);
  for (const auto& entry : fs::directory_iterator(base + "/fd")) {
    (*descriptors)++;
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target.string() != "anon_inode:inotify")
      continue;
    std::ifstream info(base + "/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.compare(0, 11, "inotify wd:") == 0)
        (*watches)++;
    }
  }
}

bool drop_caches() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3";
  drop.flush();
  return drop.good();
}

std::vector<std::string> make_tree(const std::string& root, int directories,
                                   int files) {
  std::vector<std::string> made;
  for (int d = 0; d < directories; d++) {
    std::string directory = root + "/dir" + std::to_string(d);
    fs::create_directory(directory);
    made.push_back(directory);
    for (int f = 0; f < files; f++) {
      std::string path = directory + "/file-" + std::to_string(f);
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0)
        ::close(fd);
    }
  }
  return made;
}

// Every directory listed once through the server; false on a failure.
bool list_through_server(ostrevel::Client& client, const std::string& root,
                         const std::vector<std::string>& directories,
                         size_t* entries) {
  *entries = 0;
  std::vector<std::string> all{root};
  all.insert(all.end(), directories.begin(), directories.end());
  for (const std::string& directory : all) {
    status_t status;
    std::vector<ostrevel::DirectoryEntry> listing;
    if (client.ReadDirectory(directory.c_str(), &status, &listing) != B_OK ||
        status != B_OK) {
      fprintf(stderr, "listing %s: %s\n", directory.c_str(),
              status == B_OK ? "no reply" : strerror(errno));
      return false;
    }
    *entries += listing.size();
  }
  return true;
}

size_t walk_with_the_kernel(const std::string& root,
                            const std::vector<std::string>& directories) {
  size_t entries = 0;
  std::vector<std::string> all{root};
  all.insert(all.end(), directories.begin(), directories.end());
  for (const std::string& directory : all) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
      continue;
    int fd = ::dirfd(dir);
    while (struct ::dirent* entry = ::readdir(dir)) {
      struct ::stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entries++;
    }
    ::closedir(dir);
  }
  return entries;
}

struct Server {
  e2e::Sandbox& sandbox;
  e2e::ServerProcess process{sandbox};
  ostrevel::Client client{60000000};

  bool Start() {
    return process.Start() && process.WaitForPort() &&
           client.Connect() == B_OK;
  }
  // Starts, and caches the path to `root`: the server's own start, its
  // port, the root and the directories above the tree, come before what a
  // run measures.
  bool StartFor(const std::string& root) {
    if (!Start()) {
      fprintf(stderr, "scale_bench: cannot start the server\n");
      return false;
    }
    status_t status;
    ostrevel::StatRecord st;
    client.Stat(root.c_str(), &status, &st);
    return true;
  }
};

int listing(int directories, int files) {
  e2e::Sandbox sandbox;
  const std::string root = sandbox.Tree("scale");
  fs::create_directory(root);
  auto made = Clock::now();
  std::vector<std::string> tree = make_tree(root, directories, files);
  printf("tree: %d directories x %d files made in %.1f s\n", directories,
         files, seconds_since(made));
  const double count = double(directories) * files;

  walk_with_the_kernel(root, tree);  // the page cache is hot from here on
  // Timed before and after the server's listings, so that neither side
  // alone pays for what the other brought into the kernel's caches.
  auto start = Clock::now();
  walk_with_the_kernel(root, tree);
  double kernelBefore = seconds_since(start);
  Server server{sandbox};
  if (!server.StartFor(root))
    return 1;
  pid_t pid = server.process.Pid();
  status_t status;
  ostrevel::StatRecord st;
  long before = rss_bytes(pid);
  long sharedBefore = status_kib(pid, "RssShmem") * 1024;

  start = Clock::now();
  size_t listed;
  if (!list_through_server(server.client, root, tree, &listed))
    return 1;
  double serverTime = seconds_since(start);
  long after = rss_bytes(pid);
  long sharedAfter = status_kib(pid, "RssShmem") * 1024;
  start = Clock::now();
  size_t walked = walk_with_the_kernel(root, tree);
  double kernelAfter = seconds_since(start);
  double kernelTime = (kernelBefore + kernelAfter) / 2;
  printf("hot:  server %.3f s (%zu entries, %.2f us each)   kernel walk "
         "%.3f s before, %.3f s after (%zu)   ratio %.2f to their mean\n",
         serverTime, listed, serverTime * 1e6 / listed, kernelBefore,
         kernelAfter, walked, serverTime / kernelTime);
  long descriptors, watches;
  count_descriptors(pid, &descriptors, &watches);
  printf("memory: resident %.1f MiB before, %.1f MiB after: %.0f bytes a "
         "cached file\n",
         before / 1048576.0, after / 1048576.0, (after - before) / count);
  // Shared memory is the stat table the server publishes to its clients;
  // the rest is the server's private memory: cache, monitoring, heap.
  double shared = (sharedAfter - sharedBefore) / count;
  printf("of which: %.0f bytes private, %.0f bytes shared (the published "
         "stat table)\n",
         (after - before) / count - shared, shared);
  printf("held: %ld inotify watches, %ld descriptors\n", watches,
         descriptors);

  // The second listing comes from the cache.
  start = Clock::now();
  if (!list_through_server(server.client, root, tree, &listed))
    return 1;
  printf("cached: server %.3f s\n", seconds_since(start));

  if (::geteuid() == 0) {
    Server cold{sandbox};
    server.process.Stop(SIGTERM);
    if (!drop_caches() || !cold.Start())
      return 1;
    cold.client.Stat(root.c_str(), &status, &st);
    if (!drop_caches())
      return 1;
    start = Clock::now();
    if (!list_through_server(cold.client, root, tree, &listed))
      return 1;
    serverTime = seconds_since(start);
    drop_caches();
    start = Clock::now();
    walked = walk_with_the_kernel(root, tree);
    kernelTime = seconds_since(start);
    printf("cold: server %.3f s   kernel walk %.3f s   ratio %.2f\n",
           serverTime, kernelTime, serverTime / kernelTime);
  } else {
    printf("cold: not measured (dropping the page cache needs root)\n");
  }
  printf("server's standard error:\n%s", server.process.Stderr().c_str());
  return 0;
}

int touch(int files) {
  e2e::Sandbox sandbox;
  const std::string root = sandbox.Tree("touch");
  fs::create_directory(root);
  const int perDirectory = 1000;
  std::vector<std::string> directories =
      make_tree(root, (files + perDirectory - 1) / perDirectory, perDirectory);
  Server server{sandbox};
  if (!server.Start())
    return 1;
  size_t listed;
  if (!list_through_server(server.client, root, directories, &listed))
    return 1;
  std::vector<std::string> paths;
  for (const std::string& directory : directories) {
    for (int f = 0; f < perDirectory && int(paths.size()) < files; f++)
      paths.push_back(directory + "/file-" + std::to_string(f));
  }
  // Every file cached, its record read.
  for (const std::string& path : paths) {
    status_t status;
    ostrevel::StatRecord st;
    server.client.Stat(path.c_str(), &status, &st);
  }

  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  auto start = Clock::now();
  for (const std::string& path : paths)
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  double touched = seconds_since(start);
  // The last touched first: the server applies notifications in order, so
  // once it shows its new time every earlier one is applied; then all are
  // checked.
  auto visible = [&](const std::string& path) {
    status_t status;
    ostrevel::StatRecord st;
    return server.client.Stat(path.c_str(), &status, &st) == B_OK &&
           status == B_OK && st.mtime == 2000000000;
  };
  while (!visible(paths.back()) && seconds_since(start) < 60) {
  }
  double last = seconds_since(start);
  size_t pending = 0;
  for (const std::string& path : paths)
    pending += visible(path) ? 0 : 1;
  printf("touch of %zu cached files: %.3f s to touch, the last change "
         "visible after %.3f s; then %zu changes not seen\n",
         paths.size(), touched, last, pending);
  return pending != 0;
}

int remove(int directories, int files) {
  e2e::Sandbox sandbox;
  const std::string root = sandbox.Tree("removed");
  fs::create_directory(root);
  std::vector<std::string> tree = make_tree(root, directories, files);
  Server server{sandbox};
  if (!server.Start())
    return 1;
  pid_t pid = server.process.Pid();
  size_t listed;
  if (!list_through_server(server.client, root, tree, &listed))
    return 1;
  long paths = long(directories) * (files + 1) + 1;
  long before = rss_bytes(pid);
  long sharedBefore = status_kib(pid, "RssShmem") * 1024;
  long heapBefore = status_kib(pid, "RssAnon") * 1024;
  reset_peak(pid);

  std::vector<std::string> sample{root};
  for (const std::string& directory : tree) {
    sample.push_back(directory);
    for (int f = 0; f < files; f += 97)
      sample.push_back(directory + "/file-" + std::to_string(f));
  }
  auto start = Clock::now();
  std::error_code error;
  fs::remove_all(root, error);
  double removed = seconds_since(start);
  // A path answers "not found" once its removal is applied, or once its
  // record, marked stale, is read again: the sample is polled, the last
  // one first, until every one does.
  status_t status = B_OK;
  ostrevel::StatRecord st;
  size_t next = sample.size();
  while (next > 0 && seconds_since(start) < 120) {
    if (server.client.Stat(sample[next - 1].c_str(), &status, &st) == B_OK &&
        status == B_ENTRY_NOT_FOUND) {
      next--;
    }
  }
  double visible = seconds_since(start);
  long peak = status_kib(pid, "VmHWM") * 1024;
  long present = 0;
  for (const std::string& directory : tree) {
    for (int f = 0; f < files; f++) {
      std::string path = directory + "/file-" + std::to_string(f);
      status_t sent = server.client.Stat(path.c_str(), &status, &st);
      if (sent != B_OK || status != B_ENTRY_NOT_FOUND)
        present++;
    }
  }
  // Memory once the server is idle again.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = rss_bytes(pid);
  long sharedAfter = status_kib(pid, "RssShmem") * 1024;
  long heapAfter = status_kib(pid, "RssAnon") * 1024;
  printf("rm -rf of %ld cached paths: removed in %.3f s, every sampled path "
         "\"not found\" after %.3f s; then %ld of all paths still present\n",
         paths, removed, visible, present);
  printf("resident memory: %.1f MiB before, %.1f MiB peak, %.1f MiB after\n",
         before / 1048576.0, peak / 1048576.0, after / 1048576.0);
  // The server replaces a table most of whose names left by a compact one.
  printf("of which shared (the stat table): %.0f KiB before, %.0f KiB "
         "after\n",
         sharedBefore / 1024.0, sharedAfter / 1024.0);
  printf("heap (private resident memory): %.1f MiB before, %.1f MiB after\n",
         heapBefore / 1048576.0, heapAfter / 1048576.0);
  return present != 0;
}

bool stat_answered(ostrevel::Client& client, const std::string& path,
                   ostrevel::Freshness freshness) {
  status_t status;
  ostrevel::StatRecord st;
  return client.Stat(path.c_str(), &status, &st, freshness) == B_OK &&
         status == B_OK;
}

// The median over `samples` passes over `paths` of the time a path, in
// nanoseconds; negative when a stat failed.
double median_per_path(const std::vector<std::string>& paths, int samples,
                       const std::function<bool(const std::string&)>& stat) {
  std::vector<double> times;
  for (int i = 0; i < samples; i++) {
    auto start = Clock::now();
    for (const std::string& path : paths) {
      if (!stat(path))
        return -1;
    }
    times.push_back(seconds_since(start) * 1e9 / double(paths.size()));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int lookup(int directories, int files, const std::string& given) {
  e2e::Sandbox sandbox;
  const std::string root = given.empty() ? sandbox.Tree("lookup") : given;
  std::vector<std::string> tree;
  if (given.empty() || !fs::exists(root + "/dir0")) {
    fs::create_directories(root);
    auto made = Clock::now();
    tree = make_tree(root, directories, files);
    printf("tree: %d directories x %d files made in %.1f s\n", directories,
           files, seconds_since(made));
  } else {
    for (int d = 0; d < directories; d++)
      tree.push_back(root + "/dir" + std::to_string(d));
  }
  std::vector<std::string> paths;
  paths.reserve(size_t(directories) * files);
  for (const std::string& directory : tree) {
    for (int f = 0; f < files; f++)
      paths.push_back(directory + "/file-" + std::to_string(f));
  }

  Server server{sandbox};
  if (!server.StartFor(root))
    return 1;
  pid_t pid = server.process.Pid();
  const long heapBefore = status_kib(pid, "RssAnon") * 1024;
  const long sharedBefore = status_kib(pid, "RssShmem") * 1024;
  auto start = Clock::now();
  size_t listed;
  if (!list_through_server(server.client, root, tree, &listed)) {
    fprintf(stderr, "after %.1f s; the server's standard error:\n%s",
            seconds_since(start), server.process.Stderr().c_str());
    return 1;
  }
  printf("cached %zu files by listing in %.1f s\n", paths.size(),
         seconds_since(start));

  // Every path once through the default: how many the table answers.
  size_t failed = 0;
  uint64_t shared = server.client.SharedAnswers();
  start = Clock::now();
  for (const std::string& path : paths)
    failed += stat_answered(server.client, path,
                            ostrevel::Freshness::kCached) ? 0 : 1;
  double pass = seconds_since(start);
  shared = server.client.SharedAnswers() - shared;
  printf("every cached path through the default: %llu of %zu answered from "
         "shared memory, %zu failed, %.2f us each\n",
         (unsigned long long)shared, paths.size(), failed,
         pass * 1e6 / double(paths.size()));

  const double count = double(paths.size());
  const long heap = status_kib(pid, "RssAnon") * 1024 - heapBefore;
  const long table = status_kib(pid, "RssShmem") * 1024 - sharedBefore;
  printf("memory all-in: %.0f bytes a cached file (%.0f private, %.0f the "
         "stat table's resident pages)\n",
         (heap + table) / count, heap / count, table / count);

  const size_t kSampled = 100000;
  std::vector<std::string> sample = paths;
  std::shuffle(sample.begin(), sample.end(), std::mt19937(1));
  if (sample.size() > kSampled)
    sample.resize(kSampled);
  const int kSamples = 7;
  double cached = median_per_path(sample, kSamples, [&](const auto& path) {
    return stat_answered(server.client, path, ostrevel::Freshness::kCached);
  });
  double lagging = median_per_path(sample, kSamples, [&](const auto& path) {
    return stat_answered(server.client, path, ostrevel::Freshness::kLagging);
  });
  double kernel = median_per_path(sample, kSamples, [](const auto& path) {
    struct ::stat st;
    return ::stat(path.c_str(), &st) == 0;
  });
  printf("%zu cached paths of %zu in random order, medians of %d passes: "
         "default %.0f ns, lagging %.0f ns, stat() %.0f ns; ratios %.2f "
         "%.2f\n",
         sample.size(), paths.size(), kSamples, cached, lagging, kernel,
         kernel > 0 ? cached / kernel : 0.0,
         kernel > 0 ? lagging / kernel : 0.0);
  return failed != 0 || cached < 0 || lagging < 0 || kernel < 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "listing";
  auto number = [&](int index, int fallback) {
    return argc > index ? std::atoi(argv[index]) : fallback;
  };
  if (mode == "listing")
    return listing(number(2, 100), number(3, 1000));
  if (mode == "touch")
    return touch(number(2, 10000));
  if (mode == "remove")
    return remove(number(2, 65), number(3, 1000));
  if (mode == "lookup")
    return lookup(number(2, 1000), number(3, 1000), argc > 4 ? argv[4] : "");
  fprintf(stderr,
          "usage: scale_bench listing|touch|remove|lookup [N [M [TREE]]]\n");
  return 2;
}
