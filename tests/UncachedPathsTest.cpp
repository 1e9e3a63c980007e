// End-to-end tests of the paths the server does not answer from its cache:
// file systems that report no changes, and paths that mean the asking
// process. The server answers B_NOT_CACHED; the client library then asks
// the file system in its own process, so that its caller gets the answer
// the kernel gives that process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrevel/Client.h>

#include "platform/base/Errors.h"
#include "server/Protocol.h"
#include "tests/ServerProcess.h"

namespace {

using e2e::field;

class UncachedPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
    ASSERT_EQ(fClient.Connect(), B_OK);
  }

  void TearDown() override {
    EXPECT_EQ(fServer.Stop(SIGTERM), 0);
    EXPECT_EQ(fServer.Stderr(), "");
  }

  status_t Stat(const std::string& path, ostrevel::StatRecord* st = NULL) {
    status_t status;
    ostrevel::StatRecord record;
    if (fClient.Stat(path.c_str(), &status, &record) != B_OK)
      return B_TIMED_OUT;
    if (status == B_OK && st != NULL)
      *st = record;
    return status;
  }

  // The names listed, or nothing when the listing failed.
  std::vector<std::string> List(const std::string& path) {
    status_t status;
    std::vector<ostrevel::DirectoryEntry> entries;
    std::vector<std::string> names;
    if (fClient.ReadDirectory(path.c_str(), &status, &entries) != B_OK ||
        status != B_OK) {
      return names;
    }
    for (const ostrevel::DirectoryEntry& entry : entries)
      names.push_back(entry.name);
    return names;
  }

  static bool Has(const std::vector<std::string>& names,
                  const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // This process's own view of `path`, every link followed.
  static struct ::stat HostStat(const std::string& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
  e2e::RawPort fPort;
  ostrevel::Client fClient;
};

// On the wire: a status-only reply, for either command, for paths that go
// into such a file system or end there; other paths are answered.
TEST_F(UncachedPathsTest, TheServerAnswersNotCachedOnTheWire) {
  fSandbox.MakeLink("self", "/proc/self");
  const std::string kPaths[] = {
      "/proc", "/proc/self", "/proc/thread-self", "/proc/1/status",
      "/sys/kernel", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr",
      fSandbox.Tree("self/fd"),
  };
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    auto stat = fPort.Ask(kStatCommand, path);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(field<status_t>(*stat, 0), B_NOT_CACHED);
    EXPECT_EQ(stat->size(), sizeof(stat_reply));
    auto listing = fPort.Ask(kReadDirCommand, path);
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(field<status_t>(*listing, 0), B_NOT_CACHED);
  }
  auto tree = fPort.Ask(kStatCommand, fSandbox.Tree());
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(field<status_t>(*tree, 0), B_OK);
}

// A process started after /proc was listed is found; once it has ended it
// is not, and neither is it listed any more.
TEST_F(UncachedPathsTest, ProcessesComeAndGoInProc) {
  ASSERT_TRUE(Has(List("/proc"), std::to_string(getpid())));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const std::string path = "/proc/" + std::to_string(child);
  EXPECT_EQ(Stat(path), B_OK);
  EXPECT_EQ(Stat(path + "/status"), B_OK);
  EXPECT_TRUE(Has(List("/proc"), std::to_string(child)));

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, NULL, 0), child);
  EXPECT_EQ(Stat(path), B_ENTRY_NOT_FOUND);
  EXPECT_FALSE(Has(List("/proc"), std::to_string(child)));
}

// /proc/self, /dev/fd and /dev/stdin mean the process that asks: the client,
// not the server.
TEST_F(UncachedPathsTest, PathsOfTheAskingProcessAreTheClients) {
  ostrevel::StatRecord st;
  ASSERT_EQ(Stat("/proc/self", &st), B_OK);
  struct ::stat own = HostStat("/proc/" + std::to_string(getpid()));
  EXPECT_EQ(st.ino, int64(own.st_ino));

  int input = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(input, 0);
  int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(input, STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(Stat("/dev/stdin", &st), B_OK);
  struct ::stat null = HostStat("/dev/null");
  EXPECT_EQ(st.ino, int64(null.st_ino));
  EXPECT_EQ(st.mode & S_IFMT, uint32(S_IFCHR));
  dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(input);

  // Far above the descriptors in use, so that no listing had it yet.
  ASSERT_FALSE(List("/dev/fd").empty());
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(fd, 900);
  EXPECT_TRUE(Has(List("/dev/fd"), std::to_string(fd)));
  EXPECT_TRUE(Has(List("/proc/self/fd"), std::to_string(fd)));
  ::close(fd);
  EXPECT_FALSE(Has(List("/dev/fd"), std::to_string(fd)));
}

}  // namespace
