// The background reading again of cached records, side by side in one run
// with a server whose reading again is held off, both caching the same
// tree:
//
// - the CPU an idle server uses (the time its threads spent on a CPU,
//   over windows of kIdleWindow), in % of one core, median and spread over
//   the windows;
// - a listing with records of a directory of 1,000 files, median and p99
//   over kListings, asked of both servers in turns (each first every other
//   round), while the server's
//   background reading is at rest ("idle") and while it reads records it
//   heard of recently ("after changes": kTouched files touched elsewhere in
//   the tree).
//
// Usage: reread_bench [files]   (default 100,000; the tree is made in a
// fresh temporary directory, 1,000 files a directory).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"
#include "testsupport/ScopedEnvironmentVariable.h"

namespace {

const int kPerDirectory = 1000;
const int kIdleWindows = 5;
const auto kIdleWindow = std::chrono::seconds(6);
const int kListings = 2000;
const int kTouched = 20000;
// Held off: one batch a day.
const char* kHeldOff = "86400000000";

struct Server {
  const char* name = nullptr;
  std::string runtimeDir;
  e2e::ServerProcess* process = nullptr;
  ostrevel::Client client;
};

// Selects the namespace of `server` for the calls that follow.
void select(const Server& server) {
  setenv("OSTREVEL_RUNTIME_DIR", server.runtimeDir.c_str(), 1);
}

std::vector<std::string> make_tree(const std::string& root, int directories) {
  std::vector<std::string> made;
  for (int d = 0; d < directories; d++) {
    const std::string directory = root + "/d" + std::to_string(d);
    ::mkdir(directory.c_str(), 0755);
    made.push_back(directory);
    for (int f = 0; f < kPerDirectory; f++) {
      const std::string path = directory + "/file" + std::to_string(f);
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0)
        ::close(fd);
    }
  }
  return made;
}

// Time `pid` spent on a CPU, in nanoseconds: the sum over its threads
// (/proc/PID/task/TID/schedstat), exact where clock ticks are not.
long long cpu_nanoseconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long total = 0;
  if (DIR* directory = ::opendir(tasks.c_str())) {
    while (dirent* task = ::readdir(directory)) {
      if (task->d_name[0] == '.')
        continue;
      std::ifstream file(tasks + "/" + task->d_name + "/schedstat");
      long long onCpu = 0;
      if (file >> onCpu)
        total += onCpu;
    }
    ::closedir(directory);
  }
  return total;
}

bool list_all(Server& server, const std::vector<std::string>& directories) {
  select(server);
  for (const std::string& directory : directories) {
    status_t status;
    std::vector<ostrevel::FullDirectoryEntry> entries;
    if (server.client.ReadDirectoryFull(directory.c_str(), &status,
                                        &entries) != B_OK ||
        status != B_OK) {
      return false;
    }
  }
  return true;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1,
                          static_cast<size_t>(fraction * values.size()));
  return values[index];
}

void measure_idle(Server* servers) {
  std::vector<double> shares[2];
  for (int window = 0; window < kIdleWindows; window++) {
    long long before[2] = {cpu_nanoseconds(servers[0].process->Pid()),
                           cpu_nanoseconds(servers[1].process->Pid())};
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 2; i++) {
      double used = static_cast<double>(
                        cpu_nanoseconds(servers[i].process->Pid()) -
                        before[i]) / 1e9;
      shares[i].push_back(100.0 * used / elapsed.count());
    }
  }
  for (int i = 0; i < 2; i++) {
    printf("idle CPU, %-22s median %6.3f %%   min %6.3f   max %6.3f  "
           "(%d windows of %lld s)\n",
           servers[i].name, percentile(shares[i], 0.5),
           percentile(shares[i], 0.0), percentile(shares[i], 1.0),
           kIdleWindows, static_cast<long long>(kIdleWindow.count()));
  }
}

bool measure_listings(const char* phase, Server* servers,
                      const std::string& listed) {
  std::vector<double> times[2];
  for (int round = 0; round < kListings; round++) {
    // Each goes first every other round: the second listing of a round
    // finds the client's own memory warm.
    for (int turn = 0; turn < 2; turn++) {
      const int i = (round + turn) % 2;
      select(servers[i]);
      status_t status;
      std::vector<ostrevel::FullDirectoryEntry> entries;
      auto start = std::chrono::steady_clock::now();
      if (servers[i].client.ReadDirectoryFull(listed.c_str(), &status,
                                              &entries) != B_OK ||
          status != B_OK) {
        return false;
      }
      std::chrono::duration<double, std::micro> elapsed =
          std::chrono::steady_clock::now() - start;
      times[i].push_back(elapsed.count());
    }
  }
  for (double fraction : {0.5, 0.99}) {
    double reading = percentile(times[0], fraction);
    double heldOff = percentile(times[1], fraction);
    printf("listing with records, %-13s p%-2d  reading %8.1f us   held off "
           "%8.1f us   ratio %5.3f\n",
           phase, static_cast<int>(fraction * 100), reading, heldOff,
           reading / heldOff);
  }
  return true;
}

int fail(Server* servers) {
  for (int i = 0; i < 2; i++) {
    std::optional<int> status =
        servers[i].process->WaitForExit(std::chrono::milliseconds(0));
    fprintf(stderr, "reread_bench: %s: %s (wait status %d)\n",
            servers[i].name, status ? "ended" : "running",
            status ? *status : 0);
    fprintf(stderr, "%s", servers[i].process->Stderr().c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 100000;
  const int directories = std::max(2, files / kPerDirectory);
  e2e::Sandbox sandbox;
  e2e::Sandbox heldOffPorts;
  const std::vector<std::string> tree =
      make_tree(sandbox.Tree(), directories);

  e2e::ServerProcess reading(sandbox, "reading");
  e2e::ServerProcess heldOff(heldOffPorts, "held off");
  Server servers[2];
  servers[0].name = "reading again";
  servers[0].runtimeDir = sandbox.RuntimeDir();
  servers[0].process = &reading;
  servers[1].name = "reading held off";
  servers[1].runtimeDir = heldOffPorts.RuntimeDir();
  servers[1].process = &heldOff;
  for (Server& server : servers) {
    select(server);
    testsupport::ScopedEnvironmentVariable interval(
        "OSTREVEL_REREAD_INTERVAL",
        server.process == &heldOff ? std::optional<std::string>(kHeldOff)
                                   : std::nullopt);
    if (!server.process->Start() || !server.process->WaitForPort() ||
        server.client.Connect() != B_OK || !list_all(server, tree)) {
      fprintf(stderr, "reread_bench: cannot start and fill %s\n",
              server.name);
      return 1;
    }
  }
  printf("%d cached files in %d directories\n", directories * kPerDirectory,
         directories);

  // Both have cached the tree; the records read then are older than any
  // change to come.
  measure_idle(servers);
  const std::string listed = tree[0];
  if (!measure_listings("idle", servers, listed))
    return fail(servers);

  // Changes the reading server hears of, away from the listed directory.
  const int touched = std::min(kTouched, (directories - 1) * kPerDirectory);
  for (int i = 0; i < touched; i++) {
    const std::string path = tree[1 + i / kPerDirectory] + "/file" +
                             std::to_string(i % kPerDirectory);
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  }
  // A fresh listing of the last directory touched waits for every change
  // before it; listing everything again makes both read the records anew.
  for (Server& server : servers) {
    if (!list_all(server, tree))
      return fail(servers);
  }
  if (!measure_listings("after changes", servers, listed))
    return fail(servers);
  measure_idle(servers);
  return 0;
}
