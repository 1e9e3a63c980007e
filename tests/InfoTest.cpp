// End-to-end tests of the info request: its wire layout, its counters as
// the server's work moves them, and the limits it reports.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"
#include "wire/Protocol.h"

namespace {

using e2e::field;
using e2e::run_tool;
using e2e::ToolResult;

// Notifications reach the server on their own time, so a test polls for their effect up to this
// long; the check after the wait decides the outcome.
const auto kCatchUp = std::chrono::seconds(20);

// Gives each test a sandbox, server and connected client of its own, so counters start fresh and a
// test may expect exact values. The sandbox is declared before the server because members are
// built in that order and the server is constructed from it.
class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
    ASSERT_EQ(fClient.Connect(), ostrevel::kOk);
  }
  void TearDown() override {
    // The server is stopped before its standard error is read, so messages written while ending
    // count too. A test that expects a diagnostic cannot use this fixture, since any output fails
    // it here.
    int status = fServer.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fServer.Stderr(), "");
  }

  // Uses EXPECT because a fatal ASSERT needs a function returning void; after a failure the test
  // goes on. Each call is itself a request and moves requestsServed for the calls after it.
  ostrevel::ServerInfo Info() {
    ostrevel::ServerInfo info;
    EXPECT_EQ(fClient.Info(&info), ostrevel::kOk);
    return info;
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
  ostrevel::Client fClient;
};

TEST_F(InfoTest, ReplyLayout) {
  e2e::RawPort port;
  std::optional<std::vector<uint8>> body = port.Ask(kInfoCommand, "/");
  ASSERT_TRUE(body.has_value());
  // The fixed part is 4 bytes of status, 4 of counter count and 16 of version, 24 in all; then
  // come the counters at 8 bytes each, so counter n starts at 24 + 8 * n.
  ASSERT_EQ(body->size(), 24u + 8 * kInfoCounterCount);
  EXPECT_EQ(field<int32>(*body, 0), B_OK);
  EXPECT_EQ(field<uint32>(*body, 4), uint32(kInfoCounterCount));
  // Built with an explicit length so that the NUL padding is compared as well. The version may
  // have at most 16 characters, as the padding length below is an unsigned subtraction.
  std::string version(reinterpret_cast<const char*>(body->data()) + 8, 16);
  EXPECT_EQ(version, std::string(ostrevel::version()) +
                         std::string(16 - strlen(ostrevel::version()), '\0'));
  // Nothing was asked before: no request served, the root cached.
  EXPECT_EQ(field<int64>(*body, 24 + 8 * kInfoRequestsServed), 0);
  EXPECT_GE(field<int64>(*body, 24 + 8 * kInfoCachedNodes), 1);
}

TEST_F(InfoTest, CountersFollowTheServersWork) {
  fSandbox.MakeDirectory("d");
  for (const char* name : {"d/a", "d/b", "d/c"})
    fSandbox.MakeFile(name);
  ostrevel::ServerInfo before = Info();
  EXPECT_EQ(before.version, ostrevel::version());
  // An info reply does not count its own request: the first reports 0, and the one after the list
  // and the stat reports 3, not 4.
  EXPECT_EQ(before.requestsServed, 0);

  ostrevel::status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  ASSERT_EQ(fClient.ReadDirectory(fSandbox.Tree("d").c_str(), &status,
                                  &entries),
            ostrevel::kOk);
  ASSERT_EQ(status, ostrevel::kOk);
  ostrevel::StatRecord st;
  ASSERT_EQ(fClient.Stat(fSandbox.Tree("d/a").c_str(), &status, &st),
            ostrevel::kOk);

  ostrevel::ServerInfo after = Info();
  EXPECT_EQ(after.requestsServed, 3);  // the first info, the list, the stat
  EXPECT_GT(after.uptime, before.uptime);
  // d and its three files, and the sandbox's directories above it.
  EXPECT_GE(after.cachedNodes, before.cachedNodes + 4);
  EXPECT_GE(after.cachedEntries, before.cachedEntries + 4);
  // Exactly one more: only d was listed, and looking up names along a path does not make a
  // directory complete.
  EXPECT_EQ(after.completeDirectories, before.completeDirectories + 1);
  EXPECT_GE(after.watchedNodes, before.watchedNodes + 1);
  EXPECT_GT(after.watchLimit, 0);
  // Descriptors 0 to 2 are the standard streams, so a working server has more than two open.
  EXPECT_GT(after.openDescriptors, 2);
  EXPECT_GT(after.descriptorLimit, after.openDescriptors);
  EXPECT_GT(after.residentBytes, 1 << 20);
  EXPECT_EQ(after.descriptorLimitHits, 0);
  EXPECT_EQ(after.inotifyWatchLimitHits, 0);
  EXPECT_EQ(after.rescans, 0);

  // A change in the listed directory reaches the cache as a notification.
  fSandbox.MakeFile("d/new");
  ostrevel::ServerInfo later;
  // The result is not needed: the lambda leaves its last sample in later, and the check below then
  // fails with both values shown.
  testsupport::eventually(
      [&] {
        later = Info();
        return later.notificationsApplied > after.notificationsApplied;
      },
      kCatchUp, std::chrono::microseconds(0));
  EXPECT_GT(later.notificationsApplied, after.notificationsApplied);
}

TEST_F(InfoTest, ToolPrintsEveryCounter) {
  ToolResult json = run_tool(fSandbox, {"info", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.err, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(json.out.rfind(std::string("{\"version\":\"") +
                               ostrevel::version() + "\",\"uptime_us\":",
                           0),
            0u)
      << json.out;
  for (const char* key :
       {"cached_nodes", "cached_entries", "complete_directories",
        "watched_nodes", "watch_limit", "inotify_watch_limit",
        "open_descriptors", "descriptor_limit", "resident_bytes",
        "requests_served", "notifications_applied", "rescans",
        "descriptor_limit_hits", "inotify_watch_limit_hits"}) {
    // The comma, quotes and colon pin the whole key; a bare watch_limit would also be found inside
    // inotify_watch_limit.
    EXPECT_NE(json.out.find(std::string(",\"") + key + "\":"),
              std::string::npos)
        << key;
  }
  EXPECT_EQ(json.out.back(), '\n');
  // The first newline is also the last character, so the output is a single line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);

  ToolResult people = run_tool(fSandbox, {"info"});
  EXPECT_EQ(people.exitCode, 0);
  EXPECT_EQ(people.out.rfind("version ", 0), 0u) << people.out;
  EXPECT_NE(people.out.find("\nrequests served "), std::string::npos);
  // Times and sizes for people, the exact bytes beside a size.
  EXPECT_NE(people.out.find("\nuptime "), std::string::npos) << people.out;
  EXPECT_NE(people.out.find(" s\n"), std::string::npos) << people.out;
  EXPECT_NE(people.out.find(" MiB ("), std::string::npos) << people.out;
  EXPECT_EQ(people.out.find("(microseconds)"), std::string::npos);

  // The info command takes no path, so an extra argument is a usage error with status 2.
  ToolResult wrong = run_tool(fSandbox, {"info", "/"});
  EXPECT_EQ(wrong.exitCode, 2);
  EXPECT_NE(wrong.err.find("Try 'ostrevel-client --help'"), std::string::npos);
}

// A server with few descriptors runs out of them when it lists many
// directories (a listed directory keeps one): it says so once, names what
// to raise, and counts it, while the caller gets the kernel's answer for
// the directories it could not hold.
TEST(InfoLimitTest, RunOutOfDescriptorsIsReportedOnceAndCounted) {
  if (e2e::kSanitizedServer)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  e2e::Sandbox sandbox;
  // With a limit of 48, at least 32 of these 80 directories cannot keep a descriptor, however few
  // the server needs for itself.
  const int kDirectories = 80;
  for (int i = 0; i < kDirectories; i++)
    sandbox.MakeDirectory("d" + std::to_string(i));
  e2e::ServerProcess server(sandbox, "limited");
  server.LimitOpenFiles(48);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort());
  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), ostrevel::kOk);
  ostrevel::ServerInfo info;
  ASSERT_EQ(client.Info(&info), ostrevel::kOk);
  EXPECT_EQ(info.descriptorLimit, 48);
  // Starting up must not meet the limit, so hits counted later come from the listings.
  EXPECT_EQ(info.descriptorLimitHits, 0);

  for (int i = 0; i < kDirectories; i++) {
    ostrevel::status_t status;
    std::vector<ostrevel::DirectoryEntry> entries;
    std::string path = sandbox.Tree("d" + std::to_string(i));
    ASSERT_EQ(client.ReadDirectory(path.c_str(), &status, &entries),
              ostrevel::kOk)
        << "listing " << i;
    EXPECT_EQ(status, ostrevel::kOk) << "listing " << i;
    // An empty directory lists as "." and "..", also once descriptors have run out.
    EXPECT_EQ(entries.size(), 2u) << "listing " << i;
  }

  ASSERT_EQ(client.Info(&info), ostrevel::kOk);
  // The exact number depends on how many descriptors the server holds for itself, so only a hit is
  // required.
  EXPECT_GT(info.descriptorLimitHits, 0) << "the limit was never met";
  EXPECT_EQ(info.inotifyWatchLimitHits, 0);

  int end = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(end) && WEXITSTATUS(end) == 0) << end;
  const std::string message =
      "ostrevel: out of file descriptors (limit 48): raise the limit of open "
      "files (LimitNOFILE= of the service, or ulimit -n)\n";
  // Comparing the whole output proves the message came once, however many hits were counted.
  EXPECT_EQ(server.Stderr(), message);
}

}  // namespace
