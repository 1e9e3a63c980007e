#include "platform/kernel/ReadinessProbe.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe(ends) == 0) {
      read.Reset(ends[0]);
      write.Reset(ends[1]);
    }
  }
  FileDescriptor read;
  FileDescriptor write;
};

TEST(ReadinessProbeTest, IsReadyExactlyWhileInputWaits) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read.IsValid());
  FileDescriptor made;
  ASSERT_EQ(ReadinessProbe::Make(pipe.read.Get(), &made), B_OK);
  ReadinessProbe probe(std::move(made));
  ASSERT_TRUE(probe.IsValid());
  EXPECT_FALSE(probe.IsReady());
  ASSERT_EQ(::write(pipe.write.Get(), "x", 1), 1);
  EXPECT_TRUE(probe.IsReady());
  EXPECT_TRUE(probe.IsReady());  // level-triggered: asking takes nothing
  char byte;
  ASSERT_EQ(::read(pipe.read.Get(), &byte, 1), 1);
  EXPECT_FALSE(probe.IsReady());
}

TEST(ReadinessProbeTest, WithoutAProbeItCannotTellAndSaysReady) {
  EXPECT_FALSE(ReadinessProbe().IsValid());
  EXPECT_TRUE(ReadinessProbe().IsReady());
  FileDescriptor made;
  EXPECT_NE(ReadinessProbe::Make(-1, &made), B_OK);
  EXPECT_FALSE(made.IsValid());
}

// A holder of the probe alone (as a client is: it never had the watched
// descriptor) can neither read the input nor take the watched descriptor
// out of the instance, and closing its copy changes nothing for the
// others. A forked child does not trust its parent's probe.
TEST(ReadinessProbeTest, AHolderOfTheProbeAloneCanNeitherReadNorChangeIt) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read.IsValid());
  FileDescriptor made;
  ASSERT_EQ(ReadinessProbe::Make(pipe.read.Get(), &made), B_OK);
  ReadinessProbe probe(std::move(made));
  ASSERT_EQ(::write(pipe.write.Get(), "x", 1), 1);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (probe.IsValid() || !probe.IsReady())
      failures |= 1;
    const int watched = pipe.read.Release();
    ::close(watched);
    ::close(pipe.write.Release());
    char byte;
    if (::read(probe.Get(), &byte, 1) >= 0 || errno != EINVAL)
      failures |= 2;
    // Every number the watched descriptor could have, the one it had
    // included: none is in this process's table any more.
    for (int fd = 0; fd < 1024; fd++) {
      if (fd != probe.Get() &&
          ::epoll_ctl(probe.Get(), EPOLL_CTL_DEL, fd, nullptr) == 0) {
        failures |= 4;
      }
    }
    struct epoll_event event;
    if (::epoll_wait(probe.Get(), &event, 1, 0) != 1)
      failures |= 8;  // the input is still there, unread
    ::close(probe.Get());
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(probe.IsValid());
  EXPECT_TRUE(probe.IsReady());
  char byte;
  ASSERT_EQ(::read(pipe.read.Get(), &byte, 1), 1);
  EXPECT_FALSE(probe.IsReady());
  ASSERT_EQ(::write(pipe.write.Get(), "y", 1), 1);
  EXPECT_TRUE(probe.IsReady());
}

}  // namespace
}  // namespace platform
