// End-to-end: the real server against clients and surroundings that try to
// stall it, fool it or bring it down.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/Client.h"
#include "platform/kernel/OS.h"
#include "server/Protocol.h"
#include "tests/ServerProcess.h"

namespace {

using e2e::field;

bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Polls `condition` for at most 20 s.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The status of a stat through `client`, or the transport error.
status_t stat_status(ostrevel::Client& client, const std::string& path) {
  status_t status;
  platform::stat st;
  status_t error = client.Stat(path.c_str(), &status, &st);
  return error == B_OK ? status : error;
}

class HardeningTest : public ::testing::Test {
 protected:
  void StartServer() {
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
  }

  // An orderly stop: status 0, and nothing on standard output.
  void ExpectOrderlyStop() {
    int status = fServer.Stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(fServer.Stdout(), "");
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
};

TEST_F(HardeningTest, AClientThatNeverReadsHoldsUpNobody) {
  StartServer();
  fSandbox.MakeFile("file");
  e2e::RawPort stuck;
  // Many more replies than its queue holds; the flood ends at the first
  // request the server does not take in time.
  std::thread flood([&] {
    for (int i = 0; i < 2000; i++) {
      if (stuck.Send(stuck.Request(kStatCommand, "/")) != B_OK)
        break;
    }
  });

  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(stat_status(client, fSandbox.Tree("file")), B_OK) << i;
  // Notifications are applied meanwhile: a new file is seen.
  ASSERT_EQ(stat_status(client, fSandbox.Tree("new")), B_ENTRY_NOT_FOUND);
  fSandbox.MakeFile("new");
  EXPECT_TRUE(eventually(
      [&] { return stat_status(client, fSandbox.Tree("new")) == B_OK; }));
  flood.join();
  EXPECT_TRUE(stuck.HasMessage());
  ExpectOrderlyStop();
}

}  // namespace
