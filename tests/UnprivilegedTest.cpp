// End-to-end: the real server and the client library as a user who is not
// root, over directories that user may not read. A test process that is
// root runs these cases again as uid 65534, in a copy of itself, over a
// tree of root's besides the user's own; any other user runs them itself.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "client/Replies.h"
#include "platform/base/DirectoryStream.h"
#include "platform/base/Errors.h"
#include "tests/ServedTreeTest.h"
#include "tests/ServerProcess.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace {

// The user a root test process runs the cases as.
const uid_t kUnprivilegedUser = 65534;

// Names a tree of root's that the cases look at besides their own: a 0700
// directory "closed" and a 0711 directory "searchable" holding a readable
// file "file" and a readable directory "sub".
const char kRootTreeVariable[] = "OSTREVEL_TEST_ROOT_TREE";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel's answer to this process, as a status.
status_t kernel_stat(const std::string& path, platform::full_stat* st) {
  return platform::stat_followed(path.c_str(), st) == 0 ? B_OK : errno;
}

std::set<std::string> kernel_names(const std::string& path) {
  std::set<std::string> names;
  if (platform::DIR* dir = platform::opendir(path.c_str())) {
    while (platform::dirent* entry = platform::readdir(dir))
      names.insert(entry->d_name);
    platform::closedir(dir);
  }
  return names;
}

class UnprivilegedTest : public e2e::ServedTreeTest {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      RunInCopy();
      return;
    }
    e2e::ServedTreeTest::SetUp();
  }
  void TearDown() override {
    if (fRanInCopy)
      return;
    // The user's own unreadable directories are opened again for the
    // sandbox's removal.
    for (const char* name : {"closed", "searchable", "arrived"})
      chmod(fSandbox.Tree(name).c_str(), 0755);
    e2e::ServedTreeTest::TearDown();
  }

  // Runs the current case in a copy of this process as kUnprivilegedUser,
  // over a tree of root's besides its own.
  void RunInCopy() {
    fRanInCopy = true;
    testsupport::ScratchTree rootTree;
    ASSERT_EQ(chmod(rootTree.Root().c_str(), 0755), 0);
    rootTree.MakeDirectory("closed");
    rootTree.MakeDirectory("searchable/sub");
    rootTree.MakeFile("searchable/file");
    ASSERT_EQ(chmod(rootTree.Path("closed").c_str(), 0700), 0);
    ASSERT_EQ(chmod(rootTree.Path("searchable").c_str(), 0711), 0);
    testsupport::ScopedEnvironmentVariable given(kRootTreeVariable,
                                                 rootTree.Root());
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const testing::TestInfo* info =
        testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") +
                               info->test_suite_name() + "." + info->name();
    testsupport::ChildProcess copy;
    const std::string out = rootTree.Path("out");
    const std::string err = rootTree.Path("err");
    ASSERT_TRUE(copy.Spawn({self, filter}, "/dev/null", out, err, [] {
      return setgroups(0, nullptr) == 0 && setgid(kUnprivilegedUser) == 0 &&
             setuid(kUnprivilegedUser) == 0;
    }));
    const int code = copy.Wait(std::chrono::seconds(120));
    if (code == 127) {
      GTEST_SKIP() << "cannot run as uid " << kUnprivilegedUser << ": "
                   << read_file(err);
    }
    EXPECT_EQ(code, 0) << read_file(out) << read_file(err);
  }

  bool fRanInCopy = false;

  // The directories the cases look into: the user's own in the sandbox,
  // made unreadable as "closed" (0000) and "searchable" (0311), and root's
  // when a root process gave them.
  std::vector<std::string> Trees() {
    fSandbox.MakeDirectory("closed");
    fSandbox.MakeDirectory("searchable/sub");
    fSandbox.MakeFile("searchable/file");
    EXPECT_EQ(chmod(fSandbox.Tree("closed").c_str(), 0000), 0);
    EXPECT_EQ(chmod(fSandbox.Tree("searchable").c_str(), 0311), 0);
    std::vector<std::string> trees = {fSandbox.Tree()};
    if (const char* given = getenv(kRootTreeVariable))
      trees.push_back(given);
    return trees;
  }

  // Expects the answer of the library to `path` to be the kernel's.
  void ExpectKernelsStat(const std::string& path) {
    SCOPED_TRACE(path);
    platform::full_stat want;
    const status_t kernel = kernel_stat(path, &want);
    ostrevel::StatRecord st;
    // Asked, then perhaps from the shared table.
    for (int round = 0; round < 3; round++) {
      ASSERT_EQ(StatStatus(path, &st), kernel) << "round " << round;
      if (kernel != B_OK)
        continue;
      EXPECT_EQ(st.ino, int64(want.st_ino));
      EXPECT_EQ(st.mode, uint32(want.st_mode));
      EXPECT_EQ(st.mtime, int32(want.st_mtim.tv_sec));
    }
  }

  // Expects the listing of `path` with records to be the kernel's: its
  // names, and each record that of an lstat of the name. A system
  // directory may change while it is listed (other programs make and
  // remove names in /tmp): names and times are compared only where the
  // kernel gave the same before the listing and after it.
  void ExpectKernelsListing(const std::string& path) {
    SCOPED_TRACE(path);
    const std::set<std::string> namesBefore = kernel_names(path);
    std::map<std::string, platform::stat_time> timesBefore;
    for (const std::string& name : namesBefore) {
      platform::full_stat st;
      if (platform::lstat((path + "/" + name).c_str(), &st) == 0)
        timesBefore[name] = st.st_mtim;
    }
    status_t status;
    std::vector<ostrevel::FullDirectoryEntry> entries;
    ASSERT_EQ(fClient.ReadDirectoryFull(path.c_str(), &status, &entries),
              B_OK);
    platform::full_stat directory;
    const status_t kernel = kernel_stat(path, &directory) == B_OK &&
                                    access(path.c_str(), R_OK) != 0
                                ? B_PERMISSION_DENIED
                                : B_OK;
    ASSERT_EQ(status, kernel);
    if (kernel != B_OK)
      return;
    std::set<std::string> names;
    for (const ostrevel::FullDirectoryEntry& entry : entries) {
      names.insert(entry.name);
      if (entry.name == "." || entry.name == "..")
        continue;
      platform::full_stat want;
      if (platform::lstat((path + "/" + entry.name).c_str(), &want) != 0)
        continue;  // gone since
      SCOPED_TRACE(entry.name);
      ASSERT_EQ(entry.status, B_OK);
      const ostrevel::FullStatRecord expected = ostrevel::full_record(want);
      EXPECT_EQ(entry.record.ino, expected.ino);
      EXPECT_EQ(entry.record.mode, expected.mode);
      const auto before = timesBefore.find(entry.name);
      if (before == timesBefore.end() ||
          before->second.tv_sec != want.st_mtim.tv_sec ||
          before->second.tv_nsec != want.st_mtim.tv_nsec) {
        continue;  // changed while it was listed
      }
      EXPECT_EQ(entry.record.mtime.seconds, expected.mtime.seconds);
      EXPECT_EQ(entry.record.mtime.nanoseconds, expected.mtime.nanoseconds);
    }
    std::set<std::string> want = kernel_names(path);
    if (want != namesBefore)
      return;  // names came or went while it was listed
    if (path == "/")
      want.erase(".");
    EXPECT_EQ(names, want);
  }
};

// A listing holds the directories the user may not read, each with its
// record; a path through one is answered by the kernel, in the client.
TEST_F(UnprivilegedTest, DirectoriesTheUserMayNotReadAreListedAndAskedThrough) {
  if (fRanInCopy)
    return;
  for (const std::string& tree : Trees()) {
    ExpectKernelsListing(tree);
    for (const char* relative :
         {"closed", "closed/x", "searchable", "searchable/file",
          "searchable/sub", "searchable/missing"}) {
      ExpectKernelsStat(tree + "/" + relative);
    }
    ExpectKernelsListing(tree + "/closed");
    ExpectKernelsListing(tree + "/searchable");
    ExpectKernelsListing(tree + "/searchable/sub");
  }
  for (const char* system : {"/", "/etc", "/var"})
    ExpectKernelsListing(system);
  ExpectKernelsStat("/root");
}

// No change of a directory the server cannot watch reaches it, so its
// record is read again at each answer: one made inside it or to it shows.
TEST_F(UnprivilegedTest, AnUnwatchedDirectoryNeverAnswersAnOldRecord) {
  if (fRanInCopy)
    return;
  Trees();
  const std::string searchable = fSandbox.Tree("searchable");
  ExpectKernelsListing(fSandbox.Tree());
  ExpectKernelsStat(searchable);
  // The owner may add a name to it, which changes its times.
  fSandbox.MakeFile("searchable/new");
  ExpectKernelsListing(fSandbox.Tree());
  ExpectKernelsStat(searchable);
  ASSERT_EQ(chmod(searchable.c_str(), 0331), 0);
  ExpectKernelsListing(fSandbox.Tree());
  ExpectKernelsStat(searchable);
  ExpectKernelsStat(searchable + "/new");
}

// A watched root that holds directories the user may not read (no watch,
// so no change inside one is heard) names each of them whole in every
// answer, until the directory is watched again, read and journaled.
TEST_F(UnprivilegedTest, AWatchedRootNamesItsUnwatchedDirectoriesWhole) {
  if (fRanInCopy)
    return;
  std::vector<std::string> trees = Trees();
  fSandbox.MakeDirectory("open");
  fSandbox.MakeFile("open/f");
  // Paths of the answer since `token` under `root`, with their flags.
  auto since = [&](const std::string& root, const std::string& token) {
    status_t status = B_ERROR;
    ostrevel::ChangeSet changes;
    EXPECT_EQ(fClient.Changes(root.c_str(), token.c_str(), &status, &changes),
              B_OK);
    EXPECT_EQ(status, B_OK);
    EXPECT_EQ(changes.everything, token.empty()) << token;
    std::map<std::string, uint8_t> paths;
    for (const ostrevel::ChangedPath& changed : changes.paths)
      paths[changed.path] = changed.flags;
    return std::make_pair(changes.token, paths);
  };
  for (const std::string& tree : trees) {
    SCOPED_TRACE(tree);
    ostrevel::WatchProgress progress;
    status_t status = B_ERROR;
    do {
      ASSERT_EQ(fClient.Watch(tree.c_str(), &status, &progress), B_OK);
      ASSERT_EQ(status, B_OK);
    } while (!progress.done);
    // Named, as a directory: neither only its record nor only its names.
    for (int round = 0; round < 2; round++) {
      auto [token, paths] = since(tree, progress.token);
      for (const char* closed : {"closed", "searchable"}) {
        ASSERT_EQ(paths.count(closed), 1u) << closed;
        EXPECT_EQ(paths[closed], ostrevel::kChangedDirectory) << closed;
      }
      EXPECT_EQ(paths.count("open/f"), 0u);
      progress.token = token;
    }
  }

  // One moved in closed keeps the root whole, and is named as well.
  const std::string away = fSandbox.Base() + "/away";
  ASSERT_EQ(mkdir(away.c_str(), 0755), 0);
  std::ofstream(away + "/f") << "x";
  ASSERT_EQ(chmod(away.c_str(), 0311), 0);
  const std::string arrivedBefore = since(fSandbox.Tree(), "").first;
  ASSERT_EQ(rename(away.c_str(), fSandbox.Tree("arrived").c_str()), 0);
  std::ofstream(fSandbox.Tree("arrived/f"), std::ios::app) << "unheard";
  std::string arrivedToken = arrivedBefore;
  for (int round = 0; round < 2; round++) {
    auto [token, paths] = since(fSandbox.Tree(), arrivedToken);
    EXPECT_EQ(paths.count("arrived"), 1u);
    EXPECT_EQ(paths["arrived"], ostrevel::kChangedDirectory);
    arrivedToken = token;
  }
  ASSERT_EQ(chmod(fSandbox.Tree("arrived").c_str(), 0755), 0);

  // The owner makes a file in one, unheard, and opens it: once the
  // background re-read watches it, it is named as a directory that changed
  // whole, then each change inside it: a write to that file too.
  const std::string root = fSandbox.Tree();
  const std::string before = since(root, "").first;
  ASSERT_EQ(chmod(fSandbox.Tree("closed").c_str(), 0300), 0);
  fSandbox.MakeFile("closed/unheard");
  ASSERT_EQ(chmod(fSandbox.Tree("closed").c_str(), 0755), 0);
  bool watched = false;
  for (int i = 0; i < 1000 && !watched; i++) {
    watched = since(root, since(root, "").first).second.count("closed") == 0;
    if (!watched)
      usleep(10000);
  }
  ASSERT_TRUE(watched);
  const std::string opened = since(root, "").first;
  std::ofstream(fSandbox.Tree("closed/unheard"), std::ios::app) << "more";
  EXPECT_EQ(since(root, before).second.count("closed"), 1u);
  auto [token, paths] = since(root, opened);
  EXPECT_EQ(paths.count("closed/unheard"), 1u);
  EXPECT_EQ(paths.count("searchable"), 1u);
}

}  // namespace
