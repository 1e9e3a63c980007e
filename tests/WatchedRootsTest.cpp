// End-to-end tests of the watched roots against the real server: what a
// since-query answers for each kind of change, after lost notifications,
// for tokens it cannot answer, and for a root the host's limits cannot
// hold. git's own view of it is scripts/fsmonitor-differential.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <ostrevel/Client.h>

#include "platform/base/Errors.h"
#include "tests/ServedTreeTest.h"

namespace {

namespace fs = std::filesystem;

using Paths = std::map<std::string, uint8_t>;

// Makes the file `relative` of the sandbox's tree, with its directories.
void make_file(const e2e::Sandbox& sandbox, const std::string& relative,
               const std::string& contents = "x") {
  fs::create_directories(fs::path(sandbox.Tree() + "/" + relative)
                             .parent_path());
  sandbox.MakeFile(relative, contents);
}

// Watches `root` whole; its first token.
std::string watch(ostrevel::Client& client, const std::string& root) {
  ostrevel::WatchProgress progress;
  status_t status = B_ERROR;
  do {
    EXPECT_EQ(client.Watch(root.c_str(), &status, &progress), B_OK);
    EXPECT_EQ(status, B_OK);
  } while (status == B_OK && !progress.done);
  return progress.token;
}

class WatchedRootsTest : public e2e::ServedTreeTest {
 protected:
  void TearDown() override {
    // Never leave the server stopped, also after a failure.
    kill(fServer.Pid(), SIGCONT);
    ServedTreeTest::TearDown();
  }

  // The answer since `token` under the root; `*paths` with each path's
  // flags.
  ostrevel::ChangeSet Since(const std::string& token, Paths* paths = nullptr,
                            const std::string& root = "root") {
    status_t status = B_ERROR;
    ostrevel::ChangeSet changes;
    EXPECT_EQ(fClient.Changes(fSandbox.Tree(root).c_str(), token.c_str(),
                              &status, &changes), B_OK);
    EXPECT_EQ(status, B_OK);
    if (paths != nullptr) {
      paths->clear();
      for (const ostrevel::ChangedPath& changed : changes.paths) {
        EXPECT_TRUE(paths->emplace(changed.path, changed.flags).second)
            << changed.path << " twice";
      }
    }
    return changes;
  }
};

// Each kind of change, made after the token, is answered with the path
// that changed, relative to the root, directories marked: both names of
// a rename, and every name in a directory made or moved in at once.
TEST_F(WatchedRootsTest, SinceQueryAnswersEveryKindOfChange) {
  make_file(fSandbox, "root/edited", "a");
  make_file(fSandbox, "root/moded");
  make_file(fSandbox, "root/removed");
  make_file(fSandbox, "root/renamed");
  make_file(fSandbox, "root/a/deep/file");
  make_file(fSandbox, "root/gone/x");
  make_file(fSandbox, "root/same");
  make_file(fSandbox, "outside/in/y");
  const std::string token = watch(fClient, fSandbox.Tree("root"));
  ASSERT_FALSE(token.empty());

  Paths paths;
  ostrevel::ChangeSet none = Since(token, &paths);
  EXPECT_FALSE(none.everything);
  EXPECT_TRUE(paths.empty());

  std::ofstream(fSandbox.Tree("root/edited"), std::ios::app) << "b";
  ASSERT_EQ(chmod(fSandbox.Tree("root/moded").c_str(), 0700), 0);
  ASSERT_EQ(unlink(fSandbox.Tree("root/removed").c_str()), 0);
  ASSERT_EQ(rename(fSandbox.Tree("root/renamed").c_str(),
                   fSandbox.Tree("root/a/moved").c_str()), 0);
  ASSERT_EQ(rename(fSandbox.Tree("root/a/deep").c_str(),
                   fSandbox.Tree("root/deeper").c_str()), 0);
  fs::remove_all(fSandbox.Tree("root/gone"));
  fs::create_directories(fSandbox.Tree("root") + "/made/sub");
  std::ofstream(fSandbox.Tree("root") + "/made/sub/z") << "z";
  ASSERT_EQ(rename(fSandbox.Tree("outside/in").c_str(),
                   (fSandbox.Tree("root") + "/arrived").c_str()), 0);

  ostrevel::ChangeSet changes = Since(token, &paths);
  EXPECT_FALSE(changes.everything);
  EXPECT_NE(changes.token, token);
  const uint8_t kDirectory = ostrevel::kChangedDirectory;
  const Paths expected = {
      {"edited", ostrevel::kChangedRecord},
      {"moded", ostrevel::kChangedRecord},
      {"removed", 0},
      {"renamed", 0},
      {"a/moved", 0},
      {"a/deep", kDirectory},
      {"deeper", kDirectory},
      {"gone", kDirectory},
      {"gone/x", 0},
      {"made", kDirectory},
      {"made/sub", kDirectory},
      {"made/sub/z", 0},
      {"arrived", kDirectory},
      {"arrived/y", 0},
  };
  for (const auto& [path, flags] : expected) {
    SCOPED_TRACE(path);
    auto found = paths.find(path);
    ASSERT_NE(found, paths.end());
    // A named path may also have had its record changed; never the other
    // way round.
    EXPECT_EQ(found->second & ~ostrevel::kChangedRecord,
              flags & ~ostrevel::kChangedRecord);
    if (flags == ostrevel::kChangedRecord) {
      EXPECT_EQ(found->second, flags);
    }
  }
  EXPECT_EQ(paths.count("same"), 0u);
  EXPECT_EQ(paths.count("deeper/file"), 0u);  // its directory moved whole
  // The directories whose lists changed (their records with them).
  EXPECT_EQ(paths["a"] & kDirectory, kDirectory);
  EXPECT_NE(paths["a"] &
                (ostrevel::kChangedEntries | ostrevel::kChangedRecord), 0);
  const Paths first = paths;

  // Nothing since the new token; the old one still answers the same.
  Since(changes.token, &paths);
  EXPECT_TRUE(paths.empty());
  Paths again;
  Since(token, &again);
  EXPECT_EQ(again, first);
}

// A lock file written and renamed into place at once, as git writes its
// files, is often gone before its creation is applied: the root's answer
// still names the file and is no "everything".
TEST_F(WatchedRootsTest, LockFilesRenamedAtOnceAreAnsweredByName) {
  make_file(fSandbox, "root/sub/kept");
  const std::string token = watch(fClient, fSandbox.Tree("root"));
  ASSERT_FALSE(token.empty());
  const int kFiles = 20;
  for (int i = 0; i < kFiles; i++) {
    for (const char* directory : {"root/", "root/sub/"}) {
      const std::string path =
          fSandbox.Tree(directory) + "config" + std::to_string(i);
      std::ofstream(path + ".lock") << "[core]\n";
      ASSERT_EQ(rename((path + ".lock").c_str(), path.c_str()), 0);
    }
  }
  Paths paths;
  ostrevel::ChangeSet changes = Since(token, &paths);
  ASSERT_FALSE(changes.everything);
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "config" + std::to_string(i);
    EXPECT_EQ(paths.count(name), 1u) << name;
    EXPECT_EQ(paths.count("sub/" + name), 1u) << name;
  }
}

// git's hook joins the answer since its token and the one since the racy
// second before: a file edited after it replaced a directory, named as a
// directory in the second answer and by its record in the first, is
// still given to git by its bare name; and so under either name of the
// hook.
TEST_F(WatchedRootsTest, TheHookNamesAFileThatReplacedADirectory) {
  make_file(fSandbox, "root/x/inside");
  watch(fClient, fSandbox.Tree("root"));
  const long long racySince =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  fs::remove_all(fSandbox.Tree("root/x"));
  make_file(fSandbox, "root/x", "a file now");
  const std::string token = Since("").token;
  std::ofstream(fSandbox.Tree("root/x"), std::ios::app) << " and edited";

  const std::string asked = token + "@" + std::to_string(racySince);
  const std::string before = fs::current_path();
  fs::current_path(fSandbox.Tree("root"));
  const e2e::ToolResult hooks[] = {
      e2e::run_tool(fSandbox, {"fsmonitor", "2", asked}),
      e2e::run_fsmonitor_hook(fSandbox, {"2", asked})};
  fs::current_path(before);
  for (const e2e::ToolResult& hook : hooks) {
    ASSERT_EQ(hook.exitCode, 0) << hook.err;
    std::set<std::string> names;
    for (size_t start = hook.out.find('\0'); start + 1 < hook.out.size();) {
      size_t end = hook.out.find('\0', start + 1);
      names.insert(hook.out.substr(start + 1, end - start - 1));
      start = end;
    }
    EXPECT_EQ(names.count("x"), 1u);
    EXPECT_EQ(names.count("x/"), 1u);
    EXPECT_EQ(names.count("x/inside"), 1u);
    EXPECT_EQ(names.count("/"), 0u);
  }
}

// A token of another instance, one the journal never reached, no token
// and text that is no token are answered "everything"; a path no root
// holds is not answered.
TEST_F(WatchedRootsTest, UnknownTokensAreAnsweredEverything) {
  make_file(fSandbox, "root/f");
  make_file(fSandbox, "other/g");
  const std::string token = watch(fClient, fSandbox.Tree("root"));
  std::string other = token;
  other[9] = other[9] == '0' ? '1' : '0';
  for (const std::string& asked :
       {std::string(), other, token + "9999", std::string("1234"),
        std::string("builtin:1:2")}) {
    SCOPED_TRACE(asked);
    ostrevel::ChangeSet changes = Since(asked);
    EXPECT_TRUE(changes.everything);
    EXPECT_TRUE(changes.paths.empty());
    EXPECT_EQ(changes.token.compare(0, 9, "ostrevel:"), 0);
  }
  status_t status = B_OK;
  ostrevel::ChangeSet changes;
  ASSERT_EQ(fClient.Changes(fSandbox.Tree("other").c_str(), token.c_str(),
                            &status, &changes), B_OK);
  EXPECT_EQ(status, ostrevel::kNoInit);
  ASSERT_EQ(fClient.Unwatch(fSandbox.Tree("root").c_str(), &status), B_OK);
  EXPECT_EQ(status, B_OK);
  ASSERT_EQ(fClient.Changes(fSandbox.Tree("root").c_str(), token.c_str(),
                            &status, &changes), B_OK);
  EXPECT_EQ(status, ostrevel::kNoInit);
}

// The kernel's queue overflows while the server is stopped: the rescan's
// differences are journaled, so the answer is not "everything", holds
// every path changed meanwhile, and few of those that did not change.
TEST_F(WatchedRootsTest, LostNotificationsAreJournaledAsDifferences) {
  const int queueLength = e2e::max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  const int kUnchanged = 300;
  for (int i = 0; i < kUnchanged; i++)
    make_file(fSandbox, "root/keep/k" + std::to_string(i));
  make_file(fSandbox, "root/noise1");
  make_file(fSandbox, "root/noise2");
  make_file(fSandbox, "root/edited", "a");
  make_file(fSandbox, "root/removed");
  make_file(fSandbox, "root/renamed");
  const std::string token = watch(fClient, fSandbox.Tree("root"));

  ASSERT_EQ(kill(fServer.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(e2e::wait_until_stopped(fServer.Pid()));
  for (int i = 0; i <= queueLength; i++) {
    ASSERT_EQ(chmod(fSandbox.Tree(i % 2 ? "root/noise1" : "root/noise2").c_str(),
                    i % 4 < 2 ? 0600 : 0644), 0);
  }
  std::ofstream(fSandbox.Tree("root/edited"), std::ios::app) << "more";
  ASSERT_EQ(unlink(fSandbox.Tree("root/removed").c_str()), 0);
  ASSERT_EQ(rename(fSandbox.Tree("root/renamed").c_str(),
                   (fSandbox.Tree("root") + "/keep/arrived").c_str()), 0);
  fs::create_directories(fSandbox.Tree("root") + "/made/sub");
  std::ofstream(fSandbox.Tree("root") + "/made/sub/z") << "z";
  ASSERT_EQ(kill(fServer.Pid(), SIGCONT), 0);

  Paths paths;
  ostrevel::ChangeSet changes = Since(token, &paths);
  ostrevel::ServerInfo info;
  ASSERT_EQ(fClient.Info(&info), B_OK);
  EXPECT_GE(info.rescans, 1);
  EXPECT_FALSE(changes.everything);
  for (const char* path : {"edited", "removed", "renamed", "keep/arrived",
                           "made", "made/sub", "made/sub/z", "noise1",
                           "noise2"}) {
    EXPECT_EQ(paths.count(path), 1u) << path;
  }
  int unchanged = 0;
  for (int i = 0; i < kUnchanged; i++)
    unchanged += int(paths.count("keep/k" + std::to_string(i)));
  EXPECT_LT(unchanged, kUnchanged / 10);
}

// A root with more directories than the server has descriptors for is
// refused with the limit named, and the server keeps serving the others.
TEST(WatchedRootLimitTest, ARootBeyondALimitIsRefusedAndOthersWork) {
  if (e2e::kSanitizedServer)
    GTEST_SKIP() << "a sanitized server needs its descriptors";
  e2e::Sandbox sandbox;
  for (int i = 0; i < 150; i++)
    make_file(sandbox, "large/d" + std::to_string(i) + "/f");
  make_file(sandbox, "small/a/f");
  e2e::ServerProcess server(sandbox);
  server.LimitOpenFiles(80);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort());
  ostrevel::Client client(2000000);
  ASSERT_EQ(client.Connect(), B_OK);

  status_t status = B_OK;
  ostrevel::WatchProgress progress;
  do {
    ASSERT_EQ(client.Watch(sandbox.Tree("large").c_str(), &status, &progress),
              B_OK);
  } while (status == B_OK && !progress.done);
  EXPECT_EQ(status, ostrevel::kNoMoreFds);
  EXPECT_EQ(progress.limit, ostrevel::Limit::kDescriptors);
  EXPECT_EQ(progress.limitValue, 80);

  const std::string token = watch(client, sandbox.Tree("small"));
  std::ofstream(sandbox.Tree("small/a/f"), std::ios::app) << "x";
  ostrevel::ChangeSet changes;
  ASSERT_EQ(client.Changes(sandbox.Tree("small").c_str(), token.c_str(),
                           &status, &changes), B_OK);
  ASSERT_EQ(status, B_OK);
  EXPECT_FALSE(changes.everything);
  ASSERT_EQ(changes.paths.size(), 1u);
  EXPECT_EQ(changes.paths[0].path, "a/f");
  std::vector<ostrevel::WatchedRoot> roots;
  ASSERT_EQ(client.Watches(&roots), B_OK);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path, sandbox.Tree("small"));
  EXPECT_TRUE(roots[0].whole);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
