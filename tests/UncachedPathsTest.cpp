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
#include "tests/ServedTreeTest.h"
#include "tests/ServerProcess.h"
#include "testsupport/ChildProcess.h"
#include "wire/Protocol.h"

namespace {

using e2e::field;

class UncachedPathsTest : public e2e::ServedTreeTest {
 protected:
  // This process's own view of `path`, every link followed.
  static struct ::stat HostStat(const std::string& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  e2e::RawPort fPort;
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
  ASSERT_TRUE(Lists("/proc", std::to_string(getpid())));
  testsupport::ChildProcess child([] {
    pause();
    return 0;
  });
  ASSERT_TRUE(child.Started());
  const std::string pid = std::to_string(child.Pid());
  const std::string path = "/proc/" + pid;
  EXPECT_EQ(StatStatus(path), B_OK);
  EXPECT_EQ(StatStatus(path + "/status"), B_OK);
  EXPECT_TRUE(Lists("/proc", pid));

  child.Kill();
  EXPECT_EQ(StatStatus(path), B_ENTRY_NOT_FOUND);
  EXPECT_FALSE(Lists("/proc", pid));
}

// /proc/self, /dev/fd and /dev/stdin mean the process that asks: the client,
// not the server.
TEST_F(UncachedPathsTest, PathsOfTheAskingProcessAreTheClients) {
  ostrevel::StatRecord st;
  ASSERT_EQ(StatStatus("/proc/self", &st), B_OK);
  struct ::stat own = HostStat("/proc/" + std::to_string(getpid()));
  EXPECT_EQ(st.ino, int64(own.st_ino));

  int input = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(input, 0);
  int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(input, STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(StatStatus("/dev/stdin", &st), B_OK);
  struct ::stat null = HostStat("/dev/null");
  EXPECT_EQ(st.ino, int64(null.st_ino));
  EXPECT_EQ(st.mode & S_IFMT, uint32(S_IFCHR));
  dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(input);

  // Far above the descriptors in use, so that no listing had it yet.
  ASSERT_EQ(ListNames("/dev/fd"), B_OK);
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(fd, 900);
  EXPECT_TRUE(Lists("/dev/fd", std::to_string(fd)));
  EXPECT_TRUE(Lists("/proc/self/fd", std::to_string(fd)));
  ::close(fd);
  EXPECT_FALSE(Lists("/dev/fd", std::to_string(fd)));
}

// The full-record requests likewise: the server answers B_NOT_CACHED for
// such a path, per path in a many-stats request, and the client asks the
// file system itself.
TEST_F(UncachedPathsTest, FullRecordsOfUncachedPathsAreTheClients) {
  const std::string self = "/proc/self";
  const std::string tree = fSandbox.Tree();
  ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand,
                                     self + '\0' + tree + '\0', false)),
            B_OK);
  auto many = fPort.Receive();
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 8u + 2 * 116);
  EXPECT_EQ(field<status_t>(*many, 8), B_NOT_CACHED);
  EXPECT_EQ(field<status_t>(*many, 8 + 116), B_OK);
  auto listing = fPort.Ask(kReadDirFullCommand, "/dev/fd");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->size(), 8u);
  EXPECT_EQ(field<status_t>(*listing, 0), B_NOT_CACHED);

  std::vector<ostrevel::PathStat> answers;
  ASSERT_EQ(fClient.StatMany({self, tree}, &answers), B_OK);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0].status, B_OK);
  struct ::stat own = HostStat("/proc/" + std::to_string(getpid()));
  EXPECT_EQ(answers[0].record.ino, int64(own.st_ino));
  EXPECT_EQ(answers[1].status, B_OK);

  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 901);
  ASSERT_GE(fd, 901);
  status_t status;
  std::vector<ostrevel::FullDirectoryEntry> entries;
  ASSERT_EQ(fClient.ReadDirectoryFull("/dev/fd", &status, &entries), B_OK);
  ::close(fd);
  ASSERT_EQ(status, B_OK);
  auto found = std::find_if(entries.begin(), entries.end(), [&](auto& e) {
    return e.name == std::to_string(fd);
  });
  ASSERT_NE(found, entries.end());
  EXPECT_EQ(found->status, B_OK);
  EXPECT_EQ(found->record.mode & S_IFMT, uint32(S_IFLNK));
}

}  // namespace
