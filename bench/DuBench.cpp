// The du example of examples/ against du itself: `ostrevel-du TREE` and
// `du -s --apparent-size TREE` (/usr by default), hot, run in turns in one
// run, with the ratio of their median wall times and whether their outputs
// are equal. Starts its own server; exits 1 when the outputs differ.
//
//   du_bench [TREE [RUNS]]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// The standard output of `command` and its wall time in milliseconds; a
// negative time when it failed.
std::string run(const std::string& command, double* milliseconds) {
  std::string output;
  const Clock::time_point start = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *milliseconds = -1;
    return output;
  }
  std::array<char, 4096> buffer;
  size_t read;
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), read);
  const int status = pclose(pipe);
  *milliseconds =
      status == 0
          ? std::chrono::duration<double, std::milli>(Clock::now() - start)
                .count()
          : -1;
  return output;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tree = argc > 1 ? argv[1] : "/usr";
  const int runs = std::max(argc > 2 ? atoi(argv[2]) : 7, 1);
  e2e::Sandbox sandbox;
  e2e::ServerProcess server(sandbox);
  if (!server.Start() || !server.WaitForPort())
    return 1;
  const std::string ours = std::string(OSTREVEL_DU_BENCH_EXAMPLE) + " '" +
                           tree + "'";
  const std::string theirs = "du -s --apparent-size '" + tree + "'";

  // Hot: the server has read the tree, and the kernel's caches hold it.
  double milliseconds;
  run(ours, &milliseconds);
  run(theirs, &milliseconds);
  std::vector<double> oursTimes, theirsTimes;
  std::string oursOutput, theirsOutput;
  for (int i = 0; i < runs; i++) {
    oursOutput = run(ours, &milliseconds);
    oursTimes.push_back(milliseconds);
    theirsOutput = run(theirs, &milliseconds);
    theirsTimes.push_back(milliseconds);
    if (oursTimes.back() < 0 || theirsTimes.back() < 0) {
      fprintf(stderr, "du_bench: a run failed\n");
      return 1;
    }
  }
  const double oursMedian = median(oursTimes);
  const double theirsMedian = median(theirsTimes);
  printf("%s, hot, median of %d runs each:\n", tree.c_str(), runs);
  printf("  ostrevel-du                 %8.1f ms\n", oursMedian);
  printf("  du -s --apparent-size       %8.1f ms\n", theirsMedian);
  printf("  ratio                       %8.2fx (target: at most 0.30x)\n",
         oursMedian / theirsMedian);
  printf("  outputs                     %s\n",
         oursOutput == theirsOutput ? "equal" : "DIFFER");
  if (oursOutput != theirsOutput) {
    fprintf(stderr, "ostrevel-du: %sdu:          %s", oursOutput.c_str(),
            theirsOutput.c_str());
    return 1;
  }
  return 0;
}
