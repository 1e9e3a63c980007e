/*
 * Runs real children to each kind of end: exit code, signal, passed limit, destruction, and a
 * set-up or exec that fails. Checks that a child is gone rest on reaping: kill(pid, 0) still
 * succeeds for a zombie, so is_gone holds only once waitpid has collected the child. The Spawn
 * cases reuse one object and pass data through scratch files or a pipe.
 */
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/ScratchTree.h"

namespace {

using testsupport::ChildProcess;
using testsupport::ScratchTree;

// True once no process has the id (a reaped child).
bool is_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcessTest, WaitGivesTheExitCodeOrTheSignal) {
  const struct {
    int (*body)();
    int expected;
  } kCases[] = {
      {[] { return 0; }, 0},
      {[] { return 42; }, 42},
      {[] { kill(getpid(), SIGKILL); return 0; }, 128 + SIGKILL},
  };
  for (const auto& c : kCases) {
    ChildProcess child;
    ASSERT_TRUE(child.Fork(c.body));
    EXPECT_TRUE(child.Started());
    EXPECT_EQ(c.expected, child.Wait());
    // Wait has reaped the child, so this is answered from the stored status.
    EXPECT_FALSE(child.IsRunning());
  }
  ChildProcess never;
  EXPECT_FALSE(never.Started());
  EXPECT_EQ(-1, never.Wait());
  EXPECT_EQ(-1, never.Stop(SIGTERM));
}

TEST(ChildProcessTest, AChildThatDoesNotEndIsKilled) {
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Fork([] { pause(); return 0; }));
    pid = child.Pid();
    EXPECT_TRUE(child.IsRunning());
    // A passed limit leaves the child running here, while Wait below kills and reaps it before
    // returning -1.
    EXPECT_FALSE(child.WaitForExit(std::chrono::milliseconds(20)));
    EXPECT_EQ(-1, child.Wait(std::chrono::milliseconds(20)));
    EXPECT_TRUE(is_gone(pid));
  }
  {
    ChildProcess child;
    ASSERT_TRUE(child.Fork([] { pause(); return 0; }));
    pid = child.Pid();
    // Stop gives the raw wait status, not the 128 + signal form of Wait, hence the macros.
    int status = child.Stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(is_gone(pid));
  }
  {
    ChildProcess child;
    ASSERT_TRUE(child.Fork([] { pause(); return 0; }));
    pid = child.Pid();
  }
  // Only the destructor can have ended this child.
  EXPECT_TRUE(is_gone(pid));
}

TEST(ChildProcessTest, SpawnRunsAProgramOnTheGivenFiles) {
  ScratchTree tree;
  tree.MakeFile("in", "question");
  ChildProcess child;
  ASSERT_TRUE(child.Spawn({"/bin/sh", "-c", "cat; echo trouble >&2; exit 3"},
                          tree.Path("in"), tree.Path("out"),
                          tree.Path("err")));
  std::optional<int> status = child.WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  EXPECT_EQ("question", tree.ReadFile("out"));
  EXPECT_EQ("trouble\n", tree.ReadFile("err"));

  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const int piped_to = pipe_fds[1];
  // setUp runs after the redirections, so its dup2 takes descriptor 2 away from the file `unused`,
  // and the shell's text lands in the pipe.
  ASSERT_TRUE(child.Spawn({"/bin/sh", "-c", "echo piped >&2"}, tree.Path("in"),
                          tree.Path("out"), tree.Path("unused"),
                          [piped_to] { return dup2(piped_to, 2) == 2; }));
  close(pipe_fds[1]);
  EXPECT_EQ(0, child.Wait());
  char piped[16] = {};
  // "piped" and its newline make six bytes; the zeroed buffer ends the string.
  EXPECT_EQ(6, read(pipe_fds[0], piped, sizeof(piped)));
  EXPECT_STREQ("piped\n", piped);
  close(pipe_fds[0]);

  // /bin/true would exit with 0, so 127 shows that it never ran.
  ASSERT_TRUE(child.Spawn({"/bin/true"}, tree.Path("in"), tree.Path("out"),
                          tree.Path("err"), [] { return false; }));
  EXPECT_EQ(127, child.Wait());
  ASSERT_TRUE(child.Spawn({tree.Path("missing")}, tree.Path("in"),
                          tree.Path("out"), tree.Path("err")));
  EXPECT_EQ(127, child.Wait());
}

}  // namespace
