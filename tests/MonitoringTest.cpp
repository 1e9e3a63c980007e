// The application of single file-system changes, seen from outside: each
// case builds the smallest tree that shows it, puts the cache in the state
// that matters (listed directories are complete, stat-ed paths are cached,
// untouched ones are not), makes the change, and waits, with a bounded poll,
// until the server's answers for the paths involved equal the file system's.
// Each case also names the answers that show the change itself, so that a
// change that went wrong in the fixture cannot pass unnoticed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "manager/NodeManager.h"
#include "platform/base/Errors.h"
#include "tests/ConsistencyChecker.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"
#include "testsupport/ScopedEnvironmentVariable.h"

namespace {

const std::chrono::milliseconds kCatchUpTimeout(20000);

// Paths relative to the tree of the sandbox.
struct Tree {
  const e2e::Sandbox& sandbox;
  std::string operator()(const std::string& relative) const {
    return sandbox.Tree(relative);
  }
};

// Steps that return false make the case fail with the host's error.
typedef std::function<bool(const Tree&)> Change;

struct Phase {
  std::vector<std::string> list;  // listed before the change: complete
  // Stat-ed before the change, so that what they lead to is cached; their
  // answers are not checked (a dangling link answers with an error).
  std::vector<std::string> stat;
  Change change;
  std::vector<std::string> check;  // stat and listing must match afterwards
  // Stat statuses that show the change.
  std::vector<std::pair<std::string, status_t>> expect;
};

struct MonitoringCase {
  const char* name;
  std::function<void(const e2e::Sandbox&)> build;
  std::vector<Phase> phases;
};

void make_file(const Tree& tree, const std::string& relative) {
  tree.sandbox.MakeFile(relative, "contents");
}

bool create_file(const Tree& tree, const std::string& relative) {
  int fd = open(tree(relative).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

bool move(const Tree& tree, const std::string& from, const std::string& to) {
  return rename(tree(from).c_str(), tree(to).c_str()) == 0;
}

bool touch(const Tree& tree, const std::string& relative, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return utimensat(AT_FDCWD, tree(relative).c_str(), times, 0) == 0;
}

// Starts the server and connects the client to it.
void start_and_connect(e2e::ServerProcess& server, ostrevel::Client& client) {
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort()) << server.Stderr();
  ASSERT_EQ(client.Connect(), B_OK);
}

// Stops the server, which must end in order.
void expect_orderly_stop(e2e::ServerProcess& server) {
  int exit = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0)
      << "status " << exit << "; " << server.Stderr();
}

const MonitoringCase kCases[] = {
    {"CreationInCompleteDirectory",
     [](const e2e::Sandbox& s) { s.MakeDirectory("d"); },
     {{{"d"}, {}, [](const Tree& t) { return create_file(t, "d/new"); },
       {"d", "d/new"}, {{"d/new", B_OK}}}}},
    {"DirectoryCreationInCompleteDirectory",
     [](const e2e::Sandbox& s) { s.MakeDirectory("d"); },
     {{{"d"}, {},
       [](const Tree& t) { return mkdir(t("d/sub").c_str(), 0755) == 0; },
       {"d", "d/sub"}, {{"d/sub", B_OK}}}}},
    {"LinkCreationInCompleteDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/target");
     },
     {{{"d"}, {"d/target"},
       [](const Tree& t) {
         return symlink("target", t("d/link").c_str()) == 0;
       },
       {"d", "d/link", "d/target"}, {{"d/link", B_OK}}}}},
    {"CreationInIncompleteDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/old");
     },
     {{{}, {"d/old"}, [](const Tree& t) { return create_file(t, "d/new"); },
       {"d/new", "d", "d/old"}, {{"d/new", B_OK}}}}},
    {"RemovalFromCompleteDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/f");
       make_file(Tree{s}, "d/g");
     },
     {{{"d"}, {"d/f"},
       [](const Tree& t) { return unlink(t("d/f").c_str()) == 0; },
       {"d", "d/f", "d/g"}, {{"d/f", B_ENTRY_NOT_FOUND}, {"d/g", B_OK}}}}},
    {"RemovalOfListedDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d/sub");
       make_file(Tree{s}, "d/sub/f");
     },
     {{{"d", "d/sub"}, {"d/sub/f"},
       [](const Tree& t) {
         return unlink(t("d/sub/f").c_str()) == 0 &&
                rmdir(t("d/sub").c_str()) == 0;
       },
       {"d", "d/sub", "d/sub/f"},
       {{"d/sub", B_ENTRY_NOT_FOUND}, {"d/sub/f", B_ENTRY_NOT_FOUND}}}}},
    {"RenameWithinDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/a");
     },
     {{{"d"}, {"d/a"}, [](const Tree& t) { return move(t, "d/a", "d/b"); },
       {"d", "d/a", "d/b"}, {{"d/a", B_ENTRY_NOT_FOUND}, {"d/b", B_OK}}}}},
    {"RenameAcrossDirectories",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1");
       s.MakeDirectory("d2");
       make_file(Tree{s}, "d1/a");
     },
     {{{"d1", "d2"}, {"d1/a"},
       [](const Tree& t) { return move(t, "d1/a", "d2/a"); },
       {"d1", "d2", "d1/a", "d2/a"},
       {{"d1/a", B_ENTRY_NOT_FOUND}, {"d2/a", B_OK}}}}},
    {"RenameIntoUncachedDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1");
       s.MakeDirectory("u");
       make_file(Tree{s}, "d1/a");
     },
     {{{"d1"}, {"d1/a"},
       [](const Tree& t) { return move(t, "d1/a", "u/a"); },
       {"d1", "d1/a", "u/a", "u"},
       {{"d1/a", B_ENTRY_NOT_FOUND}, {"u/a", B_OK}}}}},
    {"RenameFromUncachedDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1");
       s.MakeDirectory("u");
       make_file(Tree{s}, "u/a");
     },
     {{{"d1"}, {},
       [](const Tree& t) { return move(t, "u/a", "d1/a"); },
       {"d1", "d1/a", "u/a", "u"},
       {{"d1/a", B_OK}, {"u/a", B_ENTRY_NOT_FOUND}}}}},
    {"RenameOverExistingName",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/a");
       make_file(Tree{s}, "d/b");
     },
     {{{"d"}, {"d/a", "d/b"},
       [](const Tree& t) { return move(t, "d/a", "d/b"); },
       {"d", "d/a", "d/b"}, {{"d/a", B_ENTRY_NOT_FOUND}, {"d/b", B_OK}}}}},
    {"RenameOverExistingNameAcrossDirectories",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1");
       s.MakeDirectory("d2");
       make_file(Tree{s}, "d1/a");
       make_file(Tree{s}, "d2/a");
     },
     {{{"d1", "d2"}, {"d1/a", "d2/a"},
       [](const Tree& t) { return move(t, "d1/a", "d2/a"); },
       {"d1", "d2", "d1/a", "d2/a"},
       {{"d1/a", B_ENTRY_NOT_FOUND}, {"d2/a", B_OK}}}}},
    {"RenameOverUncachedName",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/a");
       make_file(Tree{s}, "d/b");
     },
     {{{}, {"d/a"}, [](const Tree& t) { return move(t, "d/a", "d/b"); },
       {"d/b", "d/a", "d"}, {{"d/a", B_ENTRY_NOT_FOUND}, {"d/b", B_OK}}}}},
    {"RenameOverEmptyDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d/x");
       s.MakeDirectory("d/y");
       make_file(Tree{s}, "d/x/f");
     },
     {{{"d", "d/x", "d/y"}, {"d/x/f"},
       [](const Tree& t) { return move(t, "d/x", "d/y"); },
       {"d", "d/x", "d/y", "d/y/f", "d/x/f"},
       {{"d/x", B_ENTRY_NOT_FOUND}, {"d/y/f", B_OK}}}}},
    {"CachedDirectoryMovedToCachedDirectory",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1/sub/inner");
       s.MakeDirectory("d2");
       make_file(Tree{s}, "d1/sub/x");
       make_file(Tree{s}, "d1/sub/y");
       make_file(Tree{s}, "d1/sub/inner/z");
     },
     {{{"d1", "d1/sub", "d1/sub/inner", "d2"}, {"d1/sub/x"},
       [](const Tree& t) { return move(t, "d1/sub", "d2/sub"); },
       {"d1", "d2", "d2/sub", "d2/sub/x", "d2/sub/y", "d2/sub/inner",
        "d2/sub/inner/z", "d1/sub", "d1/sub/x"},
       {{"d2/sub/x", B_OK},
        {"d2/sub/inner/z", B_OK},
        {"d1/sub/x", B_ENTRY_NOT_FOUND}}}}},
    {"CachedDirectoryRenamedInPlace",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d/sub");
       make_file(Tree{s}, "d/sub/x");
     },
     {{{"d", "d/sub"}, {"d/sub/x"},
       [](const Tree& t) { return move(t, "d/sub", "d/other"); },
       {"d", "d/other", "d/other/x", "d/sub", "d/sub/x"},
       {{"d/other/x", B_OK}, {"d/sub/x", B_ENTRY_NOT_FOUND}}}}},
    // The first phase waits, without asking anything under "u", until the
    // move out is applied, so that "u" is still uncached when the
    // directory comes back.
    {"DirectoryMovedIntoUncachedDirectoryAndBack",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1/sub");
       s.MakeDirectory("u");
       make_file(Tree{s}, "d1/sub/x");
       make_file(Tree{s}, "d1/sub/y");
     },
     {{{"d1", "d1/sub"}, {"d1/sub/x"},
       [](const Tree& t) { return move(t, "d1/sub", "u/sub"); },
       {"d1", "d1/sub", "d1/sub/x"},
       {{"d1/sub", B_ENTRY_NOT_FOUND}}},
      {{}, {},
       [](const Tree& t) { return move(t, "u/sub", "d1/sub"); },
       {"d1", "d1/sub", "d1/sub/x", "d1/sub/y", "u", "u/sub"},
       {{"d1/sub/x", B_OK}, {"u/sub", B_ENTRY_NOT_FOUND}}}}},
    // A listed subdirectory keeps the moved directory cached through its
    // ".." entry after the move into "u" took the directory's own entry.
    {"DirectoryWithCachedSubdirectoryMovedOutAndBack",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1/sub/inner");
       s.MakeDirectory("u");
       make_file(Tree{s}, "d1/sub/inner/z");
     },
     {{{"d1", "d1/sub", "d1/sub/inner"}, {"d1/sub/inner/z"},
       [](const Tree& t) { return move(t, "d1/sub", "u/sub"); },
       {"d1", "d1/sub", "d1/sub/inner"},
       {{"d1/sub", B_ENTRY_NOT_FOUND}}},
      {{}, {},
       [](const Tree& t) { return move(t, "u/sub", "d1/sub"); },
       {"d1", "d1/sub", "d1/sub/inner", "d1/sub/inner/z", "u", "u/sub"},
       {{"d1/sub/inner/z", B_OK}, {"u/sub", B_ENTRY_NOT_FOUND}}}}},
    {"DirectoryMovedIntoUncachedDirectoryThenAsked",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1/sub/inner");
       s.MakeDirectory("u");
       make_file(Tree{s}, "d1/sub/x");
     },
     {{{"d1", "d1/sub", "d1/sub/inner"}, {"d1/sub/x"},
       [](const Tree& t) { return move(t, "d1/sub", "u/sub"); },
       {"d1", "d1/sub", "u", "u/sub", "u/sub/x", "u/sub/inner"},
       {{"u/sub/x", B_OK}, {"d1/sub", B_ENTRY_NOT_FOUND}}}}},
    {"HardLinksInOneDirectoryUnlinkFirst",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/a");
     },
     {{{"d"}, {"d/a"},
       [](const Tree& t) { return link(t("d/a").c_str(), t("d/b").c_str()) == 0; },
       {"d", "d/a", "d/b"}, {{"d/a", B_OK}, {"d/b", B_OK}}},
      {{}, {"d/b"},
       [](const Tree& t) { return unlink(t("d/a").c_str()) == 0; },
       {"d", "d/a", "d/b"}, {{"d/a", B_ENTRY_NOT_FOUND}, {"d/b", B_OK}}}}},
    {"HardLinksInOneDirectoryUnlinkSecond",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/a");
     },
     {{{"d"}, {"d/a"},
       [](const Tree& t) { return link(t("d/a").c_str(), t("d/b").c_str()) == 0; },
       {"d", "d/a", "d/b"}, {{"d/a", B_OK}, {"d/b", B_OK}}},
      {{}, {"d/b"},
       [](const Tree& t) { return unlink(t("d/b").c_str()) == 0; },
       {"d", "d/a", "d/b"}, {{"d/b", B_ENTRY_NOT_FOUND}, {"d/a", B_OK}}}}},
    {"HardLinksInTwoDirectories",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d1");
       s.MakeDirectory("d2");
       make_file(Tree{s}, "d1/a");
     },
     {{{"d1", "d2"}, {"d1/a"},
       [](const Tree& t) {
         return link(t("d1/a").c_str(), t("d2/b").c_str()) == 0;
       },
       {"d1", "d2", "d1/a", "d2/b"}, {{"d2/b", B_OK}}},
      {{}, {"d2/b"},
       [](const Tree& t) { return unlink(t("d1/a").c_str()) == 0; },
       {"d1", "d2", "d1/a", "d2/b"},
       {{"d1/a", B_ENTRY_NOT_FOUND}, {"d2/b", B_OK}}}}},
    {"LinkRetargeted",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d/one");
       s.MakeDirectory("d/two");
       make_file(Tree{s}, "d/two/only-in-two");
       s.MakeLink("d/link", "one");
     },
     {{{"d", "d/link"}, {"d/link"},
       [](const Tree& t) {
         return unlink(t("d/link").c_str()) == 0 &&
                symlink("two", t("d/link").c_str()) == 0;
       },
       {"d", "d/link", "d/link/only-in-two"},
       {{"d/link/only-in-two", B_OK}}}}},
    {"DanglingLinkGetsTarget",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       s.MakeLink("d/link", "target");
     },
     {{{"d"}, {"d/link"},
       [](const Tree& t) { return create_file(t, "d/target"); },
       {"d", "d/link", "d/target"}, {{"d/link", B_OK}}}}},
    // Names created while a directory above is renamed back and forth: a
    // lookup of a new name by path races with the renames, and a complete
    // directory that misses a name never reads it again.
    {"CreationsWhileDirectoryAboveIsRenamed",
     [](const e2e::Sandbox& s) { s.MakeDirectory("p/d"); },
     {{{"p/d"}, {},
       [](const Tree& t) {
         for (int i = 0; i < 200; i++) {
           if (!create_file(t, "p/d/f" + std::to_string(i)) ||
               !move(t, "p", "q") || !move(t, "q", "p"))
             return false;
         }
         return true;
       },
       {"p/d", "p", "q"}, {{"p/d/f0", B_OK}, {"p/d/f199", B_OK}}}}},
    // Changes of the record of a cached node.
    {"StatAfterChmod",
     [](const e2e::Sandbox& s) { make_file(Tree{s}, "f"); },
     {{{}, {"f"},
       [](const Tree& t) { return chmod(t("f").c_str(), 0640) == 0; },
       {"f"}, {{"f", B_OK}}}}},
    {"StatAfterChmodOfDirectory",
     [](const e2e::Sandbox& s) { s.MakeDirectory("d"); },
     {{{"d"}, {"d"},
       [](const Tree& t) { return chmod(t("d").c_str(), 0711) == 0; },
       {"d"}, {{"d", B_OK}}}}},
    {"StatAfterTouchThenChown",
     [](const e2e::Sandbox& s) { make_file(Tree{s}, "f"); },
     {{{}, {"f"},
       [](const Tree& t) {
         return touch(t, "f", 1200000000) &&
                chown(t("f").c_str(), getuid(), getgid()) == 0;
       },
       {"f"}, {{"f", B_OK}}}}},
    {"StatAfterTouch",
     [](const e2e::Sandbox& s) { make_file(Tree{s}, "f"); },
     {{{}, {"f"}, [](const Tree& t) { return touch(t, "f", 1234567890); },
       {"f"}, {{"f", B_OK}}}}},
    {"StatAfterTouchOfLinkTarget",
     [](const e2e::Sandbox& s) {
       make_file(Tree{s}, "f");
       s.MakeLink("link", "f");
     },
     {{{}, {"link"}, [](const Tree& t) { return touch(t, "f", 1234567890); },
       {"link", "f"}, {{"link", B_OK}}}}},
    {"StatAfterWrite",
     [](const e2e::Sandbox& s) { make_file(Tree{s}, "f"); },
     {{{}, {"f"},
       [](const Tree& t) {
         int fd = open(t("f").c_str(), O_WRONLY | O_APPEND);
         bool written = fd >= 0 && write(fd, "more bytes", 10) == 10;
         if (fd >= 0)
           close(fd);
         return written;
       },
       {"f"}, {{"f", B_OK}}}}},
    {"StatAfterTruncate",
     [](const e2e::Sandbox& s) { make_file(Tree{s}, "f"); },
     {{{}, {"f"},
       [](const Tree& t) { return truncate(t("f").c_str(), 3) == 0; },
       {"f"}, {{"f", B_OK}}}}},
    {"StatOfDirectoryAfterItsEntriesChange",
     [](const e2e::Sandbox& s) {
       s.MakeDirectory("d");
       make_file(Tree{s}, "d/old");
       s.MakeDirectory("other");
       touch(Tree{s}, "d", 1000000000);
       touch(Tree{s}, "other", 1000000000);
     },
     {{{"d", "other"}, {"d", "other"},
       [](const Tree& t) {
         return mkdir(t("d/sub").c_str(), 0755) == 0 &&
                move(t, "d/old", "other/old");
       },
       {"d", "other"}, {{"d", B_OK}, {"other", B_OK}}}}},
};

void PrintTo(const MonitoringCase& test, std::ostream* out) {
  *out << test.name;
}

class MonitoringTest : public ::testing::TestWithParam<MonitoringCase> {};

TEST_P(MonitoringTest, AnswersFollowTheChange) {
  const MonitoringCase& test = GetParam();
  e2e::Sandbox sandbox;
  test.build(sandbox);
  Tree tree{sandbox};

  e2e::ServerProcess server(sandbox, "monitoring");
  ostrevel::Client client;
  ASSERT_NO_FATAL_FAILURE(start_and_connect(server, client));
  ConsistencyChecker checker(&client);

  for (size_t p = 0; p < test.phases.size(); p++) {
    const Phase& phase = test.phases[p];
    SCOPED_TRACE("phase " + std::to_string(p + 1));
    status_t status;
    for (const std::string& path : phase.list) {
      std::vector<ostrevel::DirectoryEntry> entries;
      ASSERT_EQ(client.ReadDirectory(tree(path).c_str(), &status, &entries),
                B_OK)
          << server.Stderr();
      ASSERT_EQ(status, B_OK) << "list " << path;
    }
    for (const std::string& path : phase.stat) {
      ostrevel::StatRecord st;
      ASSERT_EQ(client.Stat(tree(path).c_str(), &status, &st), B_OK)
          << server.Stderr();
    }

    ASSERT_TRUE(phase.change(tree)) << "the change failed: " << strerror(errno);

    std::vector<std::string> paths;
    for (const std::string& path : phase.check)
      paths.push_back(tree(path));
    std::vector<std::string> mismatches;
    ASSERT_EQ(checker.WaitUntilConsistent(paths, kCatchUpTimeout, &mismatches),
              B_OK)
        << (server.IsRunning() ? "" : "the server has ended: ")
        << server.Stderr();
    for (const std::string& mismatch : mismatches)
      ADD_FAILURE() << mismatch;

    for (const auto& [path, expected] : phase.expect) {
      ostrevel::StatRecord st;
      status_t truth;
      expected_stat(tree(path), &truth, &st);
      ASSERT_EQ(truth, expected)
          << "the fixture did not make the change it names, at " << path;
      ASSERT_EQ(client.Stat(tree(path).c_str(), &status, &st), B_OK);
      EXPECT_EQ(status, expected)
          << path << ": " << describe_status(status);
    }
  }

  expect_orderly_stop(server);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitoringTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MonitoringCase>&
                                info) { return std::string(info.param.name); });

// Notifications lag behind the file system. Here the move of an uncached
// file to an unwatched place holds back the notifications after it for a
// moment, long enough for the directory to be renamed again before the
// rename inside it is applied. The entry must reach the listing all the
// same. The poll on "b/g" sees the inner rename applied without a lookup by
// path that would show the cache the directory's new name first.
TEST(LaggingMonitoringTest, RenameInsideDirectoryThatMovesOnBeforeItIsApplied) {
  e2e::Sandbox sandbox;
  sandbox.MakeDirectory("zz");
  sandbox.MakeDirectory("u");
  make_file(Tree{sandbox}, "zz/g");
  make_file(Tree{sandbox}, "x");
  Tree tree{sandbox};

  e2e::ServerProcess server(sandbox, "lagging");
  ostrevel::Client client;
  ASSERT_NO_FATAL_FAILURE(start_and_connect(server, client));
  ConsistencyChecker checker(&client);

  status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  ASSERT_EQ(client.ReadDirectory(tree("zz").c_str(), &status, &entries), B_OK);
  ASSERT_EQ(status, B_OK);
  ASSERT_TRUE(move(tree, "zz", "b"));
  std::vector<std::string> mismatches;
  ASSERT_EQ(checker.WaitUntilConsistent({tree("b"), tree("b/g"), tree("zz")},
                                        kCatchUpTimeout, &mismatches),
            B_OK);
  ASSERT_TRUE(mismatches.empty()) << mismatches.front();

  ASSERT_TRUE(move(tree, "x", "u/x"));
  ASSERT_TRUE(move(tree, "b/g", "b/sub"));
  ASSERT_TRUE(move(tree, "b", "e"));

  ostrevel::StatRecord st;
  status_t asked = B_OK;
  testsupport::eventually(
      [&] {
        asked = client.Stat(tree("b/g").c_str(), &status, &st);
        return asked != B_OK || status != B_OK;
      },
      kCatchUpTimeout, std::chrono::microseconds(0));
  ASSERT_EQ(asked, B_OK);
  ASSERT_NE(status, B_OK) << "the rename inside was never applied";

  ASSERT_EQ(checker.WaitUntilConsistent(
                {tree("e"), tree("e/sub"), tree("e/g"), tree("b")},
                kCatchUpTimeout, &mismatches),
            B_OK);
  for (const std::string& mismatch : mismatches)
    ADD_FAILURE() << mismatch;
  ASSERT_EQ(client.Stat(tree("e/sub").c_str(), &status, &st), B_OK);
  EXPECT_EQ(status, B_OK) << describe_status(status);

  expect_orderly_stop(server);
}

// A time far outside what 64-bit nanoseconds since the epoch hold (1677 to
// 2262), odd nanoseconds included.
struct FarTime {
  const char* what;
  struct timespec time;
};

const FarTime kFarPast = {"1600-01-01", {-11676096000, 123456789}};
const FarTime kFarFuture = {"2400-01-01", {13569465600, 987654321}};

// Sets the access and modification times of `path` to `far`; whether the
// file system keeps them exactly (ext4 keeps 1901 to 2446 and clamps the
// rest without an error).
bool set_far_time(const std::string& path, const FarTime& far) {
  struct timespec times[2] = {far.time, far.time};
  struct ::stat st;
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::lstat(path.c_str(), &st) == 0 &&
         st.st_mtim.tv_sec == far.time.tv_sec &&
         st.st_mtim.tv_nsec == far.time.tv_nsec;
}

// Files whose times lie beyond what the node keeps compactly are answered
// to the nanosecond by stat, many-stats and the listing with records, when
// the server first reads them, and when a cached file is touched to such a
// time or back to an ordinary one.
TEST(FarTimesTest, TimesBeyondTheCompactRecordAreAnsweredExactly) {
  e2e::Sandbox sandbox;
  Tree tree{sandbox};
  sandbox.MakeDirectory("d");
  std::vector<FarTime> kept;
  for (const FarTime& far : {kFarPast, kFarFuture}) {
    std::string name = std::string("d/") + far.what;
    make_file(tree, name);
    make_file(tree, name + ".later");
    if (set_far_time(tree(name), far))
      kept.push_back(far);
    else
      std::printf("the scratch file system does not keep %s: not tested\n",
                  far.what);
  }
  if (kept.empty())
    GTEST_SKIP() << "the scratch file system keeps neither far time";

  e2e::ServerProcess server(sandbox, "far");
  ostrevel::Client client;
  ASSERT_NO_FATAL_FAILURE(start_and_connect(server, client));
  ConsistencyChecker checker(&client);
  std::vector<std::string> paths = {tree("d")};
  for (const FarTime& far : kept) {
    paths.push_back(tree(std::string("d/") + far.what));
    paths.push_back(tree(std::string("d/") + far.what + ".later"));
  }
  std::vector<std::string> mismatches;
  ASSERT_EQ(checker.CheckPaths(paths, &mismatches), B_OK) << server.Stderr();
  for (const std::string& mismatch : mismatches)
    ADD_FAILURE() << mismatch;

  // The answers that show the far times themselves.
  std::vector<ostrevel::PathStat> answers;
  ASSERT_EQ(client.StatMany(paths, &answers), B_OK);
  ASSERT_EQ(answers.size(), paths.size());
  status_t status;
  std::vector<ostrevel::FullDirectoryEntry> listing;
  ASSERT_EQ(client.ReadDirectoryFull(tree("d").c_str(), &status, &listing),
            B_OK);
  ASSERT_EQ(status, B_OK);
  for (size_t i = 0; i < kept.size(); i++) {
    SCOPED_TRACE(kept[i].what);
    const ostrevel::PathStat& answer = answers[1 + 2 * i];
    ASSERT_EQ(answer.status, B_OK);
    EXPECT_EQ(answer.record.mtime.seconds, int64(kept[i].time.tv_sec));
    EXPECT_EQ(answer.record.mtime.nanoseconds, uint32(kept[i].time.tv_nsec));
    auto entry = std::find_if(listing.begin(), listing.end(), [&](auto& e) {
      return e.name == kept[i].what;
    });
    ASSERT_NE(entry, listing.end());
    EXPECT_EQ(entry->record.mtime.seconds, int64(kept[i].time.tv_sec));
    EXPECT_EQ(entry->record.mtime.nanoseconds, uint32(kept[i].time.tv_nsec));
  }

  // Cached now: each far file touched back to an ordinary time, each
  // ordinary one to the far time.
  for (const FarTime& far : kept) {
    std::string name = std::string("d/") + far.what;
    ASSERT_TRUE(touch(tree, name, 1700000000));
    ASSERT_TRUE(set_far_time(tree(name + ".later"), far));
  }
  ASSERT_EQ(checker.WaitUntilConsistent(paths, kCatchUpTimeout, &mismatches),
            B_OK)
      << server.Stderr();
  for (const std::string& mismatch : mismatches)
    ADD_FAILURE() << mismatch;

  expect_orderly_stop(server);
}

// The tree of the blind spot: "d/f" with one link, in "d", listed and so
// complete; "u" not cached. The server reads the served records again
// every `interval` microseconds.
struct BlindSpotTree {
  explicit BlindSpotTree(const char* interval)
      : tree{sandbox},
        rereadInterval(NodeManager::kRereadIntervalVariable, interval) {
    sandbox.MakeDirectory("d");
    sandbox.MakeDirectory("u");
    make_file(tree, "d/f");
  }

  void StartAndList() {
    ASSERT_NO_FATAL_FAILURE(start_and_connect(server, client));
    status_t status;
    std::vector<ostrevel::DirectoryEntry> entries;
    ASSERT_EQ(client.ReadDirectory(tree("d").c_str(), &status, &entries),
              B_OK);
    ASSERT_EQ(status, B_OK);
  }

  e2e::Sandbox sandbox;
  Tree tree;
  testsupport::ScopedEnvironmentVariable rereadInterval;
  e2e::ServerProcess server{sandbox, "blind"};
  ostrevel::Client client;
};

// The one change the platform cannot see (docs/node-monitoring.md): a file
// with one link is watched through its directory's watch, and a second link
// made in a directory nobody watches, like the changes made through it,
// reaches only the inode's own watch, which the file has not. With the
// background reading again held off, the cached record stays as it was, and
// the answer says so, although the server has applied every change
// reported. A change made through the watched name ends it: the record read
// then shows two links, the file gets a watch of its own, and changes
// through the other name are seen from then on.
TEST(BlindSpotTest, SecondLinkInUnwatchedDirectoryIsSeenAfterAChangeThroughTheWatchedName) {
  // An hour: longer than any run of the test.
  BlindSpotTree blind("3600000000");
  ASSERT_NO_FATAL_FAILURE(blind.StartAndList());
  const Tree& tree = blind.tree;
  ostrevel::Client& client = blind.client;

  // Fresh: each answer is asked after the change it follows.
  auto answer = [&](ostrevel::StatRecord* st) {
    status_t status = B_ERROR;
    EXPECT_EQ(client.Stat(tree("d/f").c_str(), &status, st,
                          ostrevel::Freshness::kFresh),
              B_OK);
    EXPECT_EQ(status, B_OK);
  };
  auto mode_of = [&](const std::string& relative) {
    struct ::stat st = {};
    ::lstat(tree(relative).c_str(), &st);
    return st.st_mode;
  };
  ostrevel::StatRecord before;
  answer(&before);
  ASSERT_EQ(before.nlink, 1);

  // Unseen: the answer is the record before the link and the change.
  ASSERT_EQ(::link(tree("d/f").c_str(), tree("u/g").c_str()), 0);
  ASSERT_EQ(::chmod(tree("u/g").c_str(), 0600), 0);
  ostrevel::StatRecord stale;
  answer(&stale);
  EXPECT_EQ(stale.nlink, 1);
  EXPECT_EQ(stale.mode, before.mode);
  EXPECT_NE(stale.mode, mode_of("d/f"));

  // A change through the watched name is seen, and ends the blind spot.
  ASSERT_EQ(::chmod(tree("d/f").c_str(), 0640), 0);
  ostrevel::StatRecord seen;
  answer(&seen);
  EXPECT_EQ(seen.nlink, 2);
  EXPECT_EQ(seen.mode, mode_of("d/f"));
  ASSERT_EQ(::chmod(tree("u/g").c_str(), 0604), 0);
  ostrevel::StatRecord after;
  answer(&after);
  EXPECT_EQ(after.mode, mode_of("d/f"));
  EXPECT_EQ(after.mode & 0777, 0604u);

  expect_orderly_stop(blind.server);
}

// The blind spot is bounded: the background reading again of the records
// served by a directory's watch finds the second link, and the change made
// through it, with no other change to the file. The answer may be stale at
// first; within the bound (one walk over a tiny cache, the period shortened
// here) the file system's link count, mode and change time appear, and
// later changes through the other name are seen too.
TEST(BlindSpotTest, SecondLinkInUnwatchedDirectoryIsSeenWithinTheRereadBound) {
  BlindSpotTree blind("10000");
  ASSERT_NO_FATAL_FAILURE(blind.StartAndList());
  const Tree& tree = blind.tree;
  ostrevel::Client& client = blind.client;
  status_t status;
  ostrevel::StatRecord st;
  ASSERT_EQ(client.Stat(tree("d/f").c_str(), &status, &st), B_OK);
  ASSERT_EQ(status, B_OK);
  ASSERT_EQ(st.nlink, 1);

  auto matches_file_system = [&] {
    struct ::stat now = {};
    if (::lstat(tree("d/f").c_str(), &now) != 0)
      return false;
    status_t asked = client.Stat(tree("d/f").c_str(), &status, &st,
                                 ostrevel::Freshness::kFresh);
    return asked == B_OK && status == B_OK &&
           st.nlink == static_cast<int32_t>(now.st_nlink) &&
           st.mode == now.st_mode &&
           st.ctime == static_cast<int32_t>(now.st_ctim.tv_sec);
  };
  // No change through "d/f" from here on, nor in "d".
  ASSERT_EQ(::link(tree("d/f").c_str(), tree("u/g").c_str()), 0);
  ASSERT_EQ(::chmod(tree("u/g").c_str(), 0600), 0);
  ASSERT_TRUE(testsupport::eventually(matches_file_system, kCatchUpTimeout))
      << "the second link was never read again: nlink " << st.nlink;
  EXPECT_EQ(st.nlink, 2);
  EXPECT_EQ(st.mode & 0777, 0600u);

  // Reported by the file's own watch, or found by the next reading.
  ASSERT_EQ(::chmod(tree("u/g").c_str(), 0604), 0);
  ASSERT_TRUE(testsupport::eventually(matches_file_system, kCatchUpTimeout));
  EXPECT_EQ(st.mode & 0777, 0604u);

  expect_orderly_stop(blind.server);
}

// Real tools over a cached tree: hard links by the hundred (cp -al, rsync
// -aH, which also renames temporary names over the final ones), an archive
// unpacked over it, and files changed through one of several names. Every
// path of the tree, listed and stat-ed before, must answer as the file
// system does afterwards: files that gain a second name leave their
// directory's watch for one of their own, as they must.
TEST(RealToolsTest, CachedTreeFollowsHardLinkingCopiesAndArchives) {
  e2e::Sandbox sandbox;
  Tree tree{sandbox};
  for (int d = 0; d < 4; d++) {
    std::string directory = "src/d" + std::to_string(d);
    sandbox.MakeDirectory(directory);
    for (int f = 0; f < 25; f++)
      make_file(tree, directory + "/f" + std::to_string(f));
  }
  e2e::ServerProcess server(sandbox, "tools");
  ostrevel::Client client;
  ASSERT_NO_FATAL_FAILURE(start_and_connect(server, client));
  ConsistencyChecker checker(&client);

  auto every_path = [&] {
    std::vector<std::string> paths{tree("")};
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             tree(""), error)) {
      paths.push_back(entry.path().string());
    }
    return paths;
  };
  auto shell = [&](const std::string& command) {
    return std::system(("cd '" + tree("") + "' && " + command).c_str()) == 0;
  };
  const char* const steps[] = {
      "cp -al src copy",
      "rsync -aH src/ mirror/",
      "tar cf ../tree.tar src && mkdir unpacked && tar xf ../tree.tar -C "
      "unpacked",
      "chmod 600 copy/d1/f3 && echo more >> mirror/d2/f4 && "
      "touch -d @1000000 src/d3/f5",
      "rm -r src/d0 && rsync -aH --delete copy/ src/",
      "mv copy/d1 unpacked/src/moved && ln src/d2/f1 unpacked/extra",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // Every path cached, every directory complete, before the change.
    std::vector<std::string> mismatches;
    ASSERT_EQ(checker.CheckPaths(every_path(), &mismatches), B_OK);
    ASSERT_TRUE(shell(step));
    ASSERT_EQ(checker.WaitUntilConsistent(every_path(), kCatchUpTimeout,
                                          &mismatches),
              B_OK);
    for (const std::string& mismatch : mismatches)
      ADD_FAILURE() << mismatch;
  }
  expect_orderly_stop(server);
}

}  // namespace
