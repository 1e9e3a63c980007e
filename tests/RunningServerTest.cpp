/*
 * Starts the server before each test and stops it with SIGTERM afterwards, reading its captured
 * output only once the process has ended.
 */
#include "tests/RunningServerTest.h"

#include <signal.h>
#include <sys/wait.h>

namespace e2e {

void RunningServerTest::SetUp() {
  ASSERT_TRUE(fServer.Start());
  ASSERT_TRUE(fServer.WaitForPort());
}

void RunningServerTest::TearDown() {
  int status = fServer.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status;
  EXPECT_EQ(fServer.Stderr(), fExpectedStderr);
  EXPECT_EQ(fServer.Stdout(), "");
}

}  // namespace e2e
