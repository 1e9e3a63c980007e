// End-to-end: a second server started in a namespace where one is running
// ends at once with the error, and the first goes on answering.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/kernel/OS.h"
#include "tests/ServerProcess.h"
#include "wire/Protocol.h"

namespace {

TEST(DuplicateServerTest, SecondServerInTheNamespaceFailsAndTheFirstServes) {
  e2e::Sandbox sandbox;
  sandbox.MakeFile("file", "contents");
  e2e::ServerProcess first(sandbox, "first");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(first.WaitForPort());
  const port_id serving = find_port(OSTREVEL_PORT_NAME);
  ASSERT_GT(serving, 0);

  e2e::ServerProcess second(sandbox, "second");
  ASSERT_TRUE(second.Start());
  std::optional<int> status = second.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the second server kept running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
      << "wait status " << *status;
  // It says that a server runs there, and how to reach or stop it.
  EXPECT_EQ(second.Stderr(),
            "ostrevel: a server already runs in the port namespace " +
                sandbox.RuntimeDir() +
                "; its clients reach it there (ostrevel-client info shows "
                "it). Stop it with SIGTERM (systemctl --user stop ostrevel, "
                "when the session started it), or run this one in a "
                "namespace of its own: OSTREVEL_RUNTIME_DIR=$(mktemp -d) "
                "ostrevel\n");
  EXPECT_EQ(second.Stdout(), "");

  // The name still leads to the first server, which answers.
  EXPECT_EQ(find_port(OSTREVEL_PORT_NAME), serving);
  EXPECT_TRUE(first.IsRunning());
  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t replyStatus;
  ostrevel::StatRecord st;
  ASSERT_EQ(client.Stat(sandbox.Tree("file").c_str(), &replyStatus, &st),
            B_OK);
  EXPECT_EQ(replyStatus, B_OK);
  EXPECT_EQ(st.size, 8);

  int end = first.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << "wait status "
                                                        << end;
  EXPECT_EQ(first.Stderr(), "");
}

}  // namespace
