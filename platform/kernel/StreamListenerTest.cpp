#include "platform/kernel/StreamListener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/kernel/OS.h"
#include "platform/kernel/StreamPoller.h"
#include "platform/kernel/Streams.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace platform {
namespace {

class StreamListenerTest : public ::testing::Test {
 protected:
  StreamListenerTest()
      : fRuntime(OSTREVEL_RUNTIME_DIR_VARIABLE, fTree.Path("ports").c_str()) {}

  // Waits (bounded) for the connection that the listener has waiting.
  status_t AcceptWithin(StreamListener& listener, FileDescriptor* connection) {
    StreamPoller poller;
    EXPECT_EQ(poller.Init(), B_OK);
    std::vector<StreamPoller::Interest> interests = {
        {listener.Descriptor(), true, false}};
    poller.Wait(interests, 5000000);
    return listener.Accept(connection);
  }

  testsupport::ScratchTree fTree;
  testsupport::ScopedEnvironmentVariable fRuntime;
};

TEST_F(StreamListenerTest, ServesItsOwnUserAndReplacesAnEndedServersFile) {
  StreamListener first;
  ASSERT_EQ(first.Open("stream"), B_OK);
  EXPECT_EQ(first.Path(), fTree.Path("ports") + "/stream");
  struct ::stat info;
  ASSERT_EQ(::stat(fTree.Path("ports").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);

  // A server that ended without closing leaves its file; the next one
  // listens there again.
  StreamListener second;
  ASSERT_EQ(second.Open("stream"), B_OK);

  FileDescriptor client;
  ASSERT_EQ(connect_stream(second.Path().c_str(), &client), B_OK);
  FileDescriptor served;
  ASSERT_EQ(AcceptWithin(second, &served), B_OK);
  ASSERT_EQ(write_stream_all(client.Get(), "ping", 4), B_OK);
  char buffer[8];
  size_t got = 0;
  StreamPoller poller;
  ASSERT_EQ(poller.Init(), B_OK);
  std::vector<StreamPoller::Interest> interests = {{served.Get(), true, false}};
  ASSERT_EQ(poller.Wait(interests, 5000000), B_OK);
  ASSERT_EQ(read_stream(served.Get(), buffer, sizeof(buffer), &got), B_OK);
  EXPECT_EQ(std::string(buffer, got), "ping");
  client.Reset();
  interests[0].readable = false;
  ASSERT_EQ(poller.Wait(interests, 5000000), B_OK);
  ASSERT_EQ(read_stream(served.Get(), buffer, sizeof(buffer), &got), B_OK);
  EXPECT_EQ(got, 0u) << "a closed peer reads as the end";

  // The first listener's close leaves the second one's file alone.
  first.Close();
  EXPECT_EQ(::lstat(second.Path().c_str(), &info), 0);
  second.Close();
  EXPECT_NE(::lstat(fTree.Path("ports/stream").c_str(), &info), 0);
  EXPECT_EQ(connect_stream(fTree.Path("ports/stream").c_str(), &client),
            B_ENTRY_NOT_FOUND);
}

TEST_F(StreamListenerTest, RefusesAPathTooLongForAnAddress) {
  FileDescriptor client;
  EXPECT_EQ(connect_stream(std::string(200, 'a').c_str(), &client),
            B_NAME_TOO_LONG);
  testsupport::ScopedEnvironmentVariable runtime(
      OSTREVEL_RUNTIME_DIR_VARIABLE,
      fTree.Path(std::string(120, 'd')).c_str());
  StreamListener listener;
  EXPECT_EQ(listener.Open("stream"), B_NAME_TOO_LONG);
}

TEST_F(StreamListenerTest, WakeEndsAWait) {
  StreamPoller poller;
  ASSERT_EQ(poller.Init(), B_OK);
  std::vector<StreamPoller::Interest> none;
  EXPECT_EQ(poller.Wait(none, 0), B_TIMED_OUT);
  poller.Wake();
  EXPECT_EQ(poller.Wait(none, 5000000), B_INTERRUPTED);
  EXPECT_EQ(poller.Wait(none, 0), B_TIMED_OUT) << "each wake is taken once";
}

// Another user reaches the socket only where the directory lets it (here a
// directory opened to all on purpose, as a mistaken setup would); the
// credential check still refuses it, and each side sees the other refused.
TEST_F(StreamListenerTest, RefusesAnotherUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  StreamListener listener;
  ASSERT_EQ(listener.Open("stream"), B_OK);
  ASSERT_EQ(::chmod(fTree.Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fTree.Path("ports").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(listener.Path().c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      _exit(3);
    }
    FileDescriptor socket;
    // The listener is root's: the client refuses it too.
    _exit(connect_stream(listener.Path().c_str(), &socket) ==
                  B_PERMISSION_DENIED
              ? 0
              : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  FileDescriptor connection;
  EXPECT_EQ(AcceptWithin(listener, &connection), B_PERMISSION_DENIED);
  EXPECT_FALSE(connection.IsValid());
}

}  // namespace
}  // namespace platform
