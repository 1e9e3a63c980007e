// End-to-end tests of lost notifications: the server is stopped (SIGSTOP)
// while more changes are made than the kernel's event queue holds, so that
// the queue overflows for certain; once it runs again, its answers must be
// the file system's from the first request on.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrevel/Client.h>

#include "platform/base/Errors.h"
#include "tests/ServedTreeTest.h"
#include "testsupport/Polling.h"

namespace {

namespace fs = std::filesystem;

class LostEventsTest : public e2e::ServedTreeTest {
 protected:
  void TearDown() override {
    // Never leave the server stopped, also after a failure.
    kill(fServer.Pid(), SIGCONT);
    ServedTreeTest::TearDown();
  }

  // The status of a fresh stat of `relative` in the tree, and whether its
  // record is the file system's node (inode number and link count).
  status_t Stat(const std::string& relative, bool* same = nullptr) {
    const std::string path = fSandbox.Tree(relative);
    ostrevel::StatRecord st;
    status_t status = StatStatus(path, &st, ostrevel::Freshness::kFresh);
    if (status == B_OK && same != nullptr) {
      struct ::stat host;
      *same = ::stat(path.c_str(), &host) == 0 &&
              st.ino == int64(host.st_ino) &&
              st.nlink == int32(host.st_nlink);
    }
    return status;
  }

  bool List(const std::string& relative) {
    return ListNames(fSandbox.Tree(relative)) == B_OK;
  }
};

// Hard-linked files whose first names sit in directories that move while
// the events are lost: the first stat of every name answers the node.
TEST_F(LostEventsTest, HardLinkedFilesAnswerAfterDirectoryMoves) {
  const int queueLength = e2e::max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  const int kFiles = 20;
  const int kRounds = 3;
  fSandbox.MakeDirectory("links");
  fSandbox.MakeFile("noise1");
  fSandbox.MakeFile("noise2");
  for (int i = 0; i < kFiles; i++)
    fSandbox.MakeDirectory("p" + std::to_string(i) + "/d0");

  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    const std::string d = "/d" + std::to_string(round);
    const std::string next = "/d" + std::to_string(round + 1);
    // Each file's first name is in p<i>/d<round>, its second in links.
    for (int i = 0; i < kFiles; i++) {
      const std::string n = std::to_string(i);
      const std::string file = "p" + n + d + "/f" + std::to_string(round);
      fSandbox.MakeFile(file, std::string(i + 1, 'x'));
      const std::string link = "links/h" + n + "_" + std::to_string(round);
      ASSERT_EQ(::link(fSandbox.Tree(file).c_str(),
                       fSandbox.Tree(link).c_str()), 0);
      ASSERT_EQ(Stat(file), B_OK);
      ASSERT_EQ(Stat(link), B_OK);
      ASSERT_TRUE(List("p" + n + d));
    }
    ASSERT_TRUE(List("links"));
    ASSERT_TRUE(List(""));
    ASSERT_EQ(Stat("noise1"), B_OK);
    ASSERT_EQ(Stat("noise2"), B_OK);

    ASSERT_EQ(kill(fServer.Pid(), SIGSTOP), 0);
    // More events than the queue holds; two files in turn are never
    // merged into one event.
    for (int i = 0; i <= queueLength; i++) {
      ASSERT_EQ(::chmod(fSandbox.Tree(i % 2 ? "noise1" : "noise2").c_str(),
                        i % 4 < 2 ? 0600 : 0644), 0);
    }
    // Lost: the first names' directories move, every other one into
    // another parent; the files' stat records change.
    for (int i = 0; i < kFiles; i++) {
      const std::string n = std::to_string(i);
      const std::string to = i % 2 == 0
                                 ? "p" + n + next
                                 : "p" + std::to_string((i + 1) % kFiles) +
                                       next + "_" + n;
      ASSERT_EQ(std::rename(fSandbox.Tree("p" + n + d).c_str(),
                            fSandbox.Tree(to).c_str()), 0);
      ASSERT_EQ(::chmod(fSandbox.Tree("links/h" + n + "_" +
                                      std::to_string(round)).c_str(), 0640),
                0);
    }
    ASSERT_EQ(kill(fServer.Pid(), SIGCONT), 0);
    // The first answers of the cache, once it has caught up.
    ASSERT_TRUE(e2e::wait_until_answered_from_cache());

    int wrong = 0;
    std::string first;
    for (int i = 0; i < kFiles; i++) {
      const std::string link =
          "links/h" + std::to_string(i) + "_" + std::to_string(round);
      bool same = false;
      status_t status = Stat(link, &same);
      if (status != B_OK || !same) {
        if (wrong++ == 0)
          first = link + ": " + platform::strerror(status);
      }
    }
    EXPECT_EQ(wrong, 0) << "of " << kFiles << ", first " << first;

    // The next round starts from directories named as the file system has
    // them: the odd ones moved back home.
    for (int i = 1; i < kFiles; i += 2) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(std::rename(
                    fSandbox.Tree("p" + std::to_string((i + 1) % kFiles) +
                                  next + "_" + n).c_str(),
                    fSandbox.Tree("p" + n + next).c_str()), 0);
    }
  }
}

// Random directory moves, hard links, removals and stat changes made while
// the events are lost, six rounds on one tree; then every name of the tree
// is asked once. A directory whose names went with the lost events stays
// cached without a name of its own; the nodes below it must still answer.
TEST_F(LostEventsTest, EveryNameAnswersAfterRandomLostChanges) {
  const int queueLength = e2e::max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  std::mt19937 random(1);
  const std::string root = fSandbox.Tree();
  fSandbox.MakeFile("noise1");
  fSandbox.MakeFile("noise2");
  int made = 0;
  for (int a = 0; a < 6; a++) {
    for (int s = 0; s < 3; s++) {
      std::string dir = "a" + std::to_string(a) + "/s" + std::to_string(s);
      fSandbox.MakeDirectory(dir);
      for (int f = 0; f < 3; f++)
        fSandbox.MakeFile(dir + "/f" + std::to_string(made++));
    }
  }
  // The tree's directories or files, as absolute paths; the two files
  // that fill the queue stay out of the changes.
  auto walk = [&](bool directories) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_symlink() || entry.path().parent_path() == root)
        continue;
      if (directories ? entry.is_directory() : entry.is_regular_file())
        found.push_back(entry.path().string());
    }
    return found;
  };
  auto pick = [&](const std::vector<std::string>& paths) -> const std::string& {
    return paths[random() % paths.size()];
  };

  int wrong = 0;
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 10; i++) {
      std::string name = pick(walk(true)) + "/h" + std::to_string(made++);
      ASSERT_EQ(::link(pick(walk(false)).c_str(), name.c_str()), 0);
    }
    for (const std::string& dir : walk(true))
      ASSERT_TRUE(List(dir.substr(root.size())));
    for (const std::string& file : walk(false))
      ASSERT_EQ(Stat(file.substr(root.size())), B_OK);

    ASSERT_EQ(kill(fServer.Pid(), SIGSTOP), 0);
    for (int i = 0; i <= queueLength; i++) {
      ASSERT_EQ(::chmod(fSandbox.Tree(i % 2 ? "noise1" : "noise2").c_str(),
                        i % 4 < 2 ? 0600 : 0644), 0);
    }
    for (int i = 0; i < 30; i++) {
      std::vector<std::string> dirs = walk(true);
      const std::string& from = pick(dirs);
      const std::string& into = pick(dirs);
      if (from == root || into.compare(0, from.size(), from) == 0)
        continue;
      std::string to = into + "/m" + std::to_string(made++);
      ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
      if (i % 3 == 0) {
        ASSERT_EQ(::chmod(pick(walk(false)).c_str(), 0600 + (i % 2) * 040),
                  0);
      }
      if (i % 5 == 0) {
        ASSERT_EQ(::unlink(pick(walk(false)).c_str()), 0);
      }
    }
    ASSERT_EQ(kill(fServer.Pid(), SIGCONT), 0);
    ASSERT_TRUE(e2e::wait_until_answered_from_cache());

    for (const std::string& file : walk(false)) {
      bool same = false;
      status_t status = Stat(file.substr(root.size()), &same);
      if ((status != B_OK || !same) && wrong++ < 5) {
        ADD_FAILURE() << "round " << round << ": " << file.substr(root.size())
                      << ": " << platform::strerror(status);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The rescan after lost notifications reports every watched node; the
// records that did not change stay in the shared table, so that the first
// stat of each is still answered there without a round trip.
TEST_F(LostEventsTest, UnchangedRecordsAreStillSharedAfterARescan) {
  const int queueLength = e2e::max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  const int kFiles = 50;
  fSandbox.MakeDirectory("kept");
  fSandbox.MakeFile("noise1");
  fSandbox.MakeFile("noise2");
  fSandbox.MakeFile("changed");
  std::vector<std::string> kept;
  for (int i = 0; i < kFiles; i++) {
    kept.push_back(fSandbox.Tree("kept/f" + std::to_string(i)));
    fSandbox.MakeFile("kept/f" + std::to_string(i));
  }
  const std::string changed = fSandbox.Tree("changed");
  ostrevel::StatRecord st;
  auto shared = [&](const std::string& path) {
    return fClient.StatShared(path.c_str(), &st, ostrevel::Freshness::kCached);
  };
  // Asked twice: the second stat maps the table.
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string& path : kept)
      ASSERT_EQ(StatStatus(path), B_OK);
    ASSERT_EQ(StatStatus(changed), B_OK);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return shared(changed); }));

  ASSERT_EQ(kill(fServer.Pid(), SIGSTOP), 0);
  // Stopped for certain before the events come: every thread's state.
  ASSERT_TRUE(testsupport::eventually([&] {
    const fs::path tasks =
        "/proc/" + std::to_string(fServer.Pid()) + "/task";
    for (const auto& task : fs::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t end = line.rfind(')');
      if (end == std::string::npos || end + 2 >= line.size() ||
          line[end + 2] != 'T') {
        return false;
      }
    }
    return true;
  }));
  for (int i = 0; i <= queueLength; i++) {
    ASSERT_EQ(::chmod(fSandbox.Tree(i % 2 ? "noise1" : "noise2").c_str(),
                      i % 4 < 2 ? 0600 : 0644), 0);
  }
  ASSERT_EQ(::chmod(changed.c_str(), 0600), 0);
  ASSERT_EQ(kill(fServer.Pid(), SIGCONT), 0);
  // The rescan follows the overflow a little later.
  ostrevel::ServerInfo info;
  ASSERT_TRUE(testsupport::eventually([&] {
    return fClient.Info(&info) == B_OK && info.rescans >= 1;
  })) << "no notification was lost";
  ASSERT_TRUE(e2e::wait_until_answered_from_cache());
  // Nothing on its way any more: the rescan is applied.
  ASSERT_TRUE(testsupport::eventually([&] {
    return StatStatus(changed, &st) == B_OK && shared(changed);
  }));

  int sharedKept = 0;
  for (const std::string& path : kept)
    sharedKept += shared(path);
  EXPECT_EQ(sharedKept, kFiles);
  ASSERT_EQ(StatStatus(changed, &st), B_OK);
  EXPECT_EQ(st.mode & 0777, 0600u);
}

}  // namespace
