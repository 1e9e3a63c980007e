#include "platform/kernel/ProcessHandle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/kernel/ReadinessProbe.h"

namespace platform {
namespace {

// A process's handle tells its end, alone and through a readiness probe
// that watches it too, whether the process was reaped yet or not.
TEST(ProcessHandleTest, TellsTheEndOfTheProcess) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  FileDescriptor readEnd(pipes[0]);
  FileDescriptor writeEnd(pipes[1]);
  FileDescriptor probeDescriptor;
  ASSERT_EQ(ReadinessProbe::Make(readEnd.Get(), &probeDescriptor), B_OK);
  ReadinessProbe probe(std::move(probeDescriptor));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  ProcessHandle handle;
  ASSERT_EQ(ProcessHandle::Open(child, &handle), B_OK);
  ASSERT_EQ(probe.AlsoWatch(handle.Get()), B_OK);
  EXPECT_FALSE(handle.HasEnded());
  EXPECT_FALSE(probe.IsReady());

  ASSERT_EQ(kill(child, SIGKILL), 0);
  siginfo_t info;
  // Ended, not yet reaped.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(handle.HasEnded());
  EXPECT_TRUE(probe.IsReady());
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(handle.HasEnded());
  EXPECT_TRUE(probe.IsReady());
}

TEST(ProcessHandleTest, NoHandleForNoProcess) {
  ProcessHandle handle;
  EXPECT_FALSE(handle.HasEnded());
  EXPECT_EQ(ProcessHandle::Open(0, &handle), B_BAD_VALUE);
  EXPECT_EQ(ProcessHandle::Open(-1, &handle), B_BAD_VALUE);
  EXPECT_FALSE(handle.IsValid());
}

}  // namespace
}  // namespace platform
