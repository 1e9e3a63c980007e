// End-to-end tests of the server at the host's limits: what the server
// cannot hold is left to the kernel, so that the caller gets the kernel's
// answer, never an error the kernel would not give nor a stale record; the
// server keeps answering the paths it can.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "testsupport/MountNamespace.h"
#include "testsupport/Polling.h"
#include "tests/ServerProcess.h"

namespace {

// The names the kernel lists in `path`, sorted.
std::vector<std::string> kernel_names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* directory = opendir(path.c_str())) {
    while (dirent* entry = readdir(directory))
      names.push_back(entry->d_name);
    closedir(directory);
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr int kDirectories = 60;
constexpr int kFilesEach = 3;

// A server with few descriptors: each watched directory holds one, so the
// tree's subdirectories cannot all be cached.
class DescriptorBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kDirectories; i++) {
      std::string directory = "d" + std::to_string(i);
      fSandbox.MakeDirectory(directory);
      for (int j = 0; j < kFilesEach; j++)
        fSandbox.MakeFile(directory + "/f" + std::to_string(j));
    }
    fSandbox.MakeFile("top");
    fServer.LimitOpenFiles(80);
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
    ASSERT_EQ(B_OK, fClient.Connect());
  }

  // The status of the listing of `path`, and its names.
  status_t List(const std::string& path, std::vector<std::string>* names) {
    status_t status = B_ERROR;
    std::vector<ostrevel::DirectoryEntry> entries;
    EXPECT_EQ(B_OK, fClient.ReadDirectory(path.c_str(), &status, &entries));
    names->clear();
    for (const ostrevel::DirectoryEntry& entry : entries)
      names->push_back(entry.name);
    return status;
  }

  status_t Stat(const std::string& path) {
    status_t status = B_ERROR;
    ostrevel::StatRecord st;
    EXPECT_EQ(B_OK, fClient.Stat(path.c_str(), &status, &st));
    return status;
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
  ostrevel::Client fClient{2000000};
};

TEST_F(DescriptorBudgetTest, WhatCannotBeHeldIsAnsweredByTheKernel) {
  std::vector<std::string> names;
  // The tree lists whole, on every try, as the kernel lists it: the
  // directories beyond the budget are cached unwatched and left to it.
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(B_OK, List(fSandbox.Tree(), &names)) << "attempt " << attempt;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(kernel_names(fSandbox.Tree()), names) << "attempt " << attempt;
  }

  // Every subdirectory lists whole, and its files answer, whether the
  // server holds it or the kernel answers for it.
  for (int i = 0; i < kDirectories; i++) {
    std::string directory = fSandbox.Tree("d" + std::to_string(i));
    ASSERT_EQ(B_OK, List(directory, &names)) << directory;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(kernel_names(directory), names) << directory;
    EXPECT_EQ(size_t(kFilesEach + 2), names.size()) << directory;
    EXPECT_EQ(B_OK, Stat(directory)) << directory;
    EXPECT_EQ(B_OK, Stat(directory + "/f0")) << directory;
    EXPECT_EQ(B_ENTRY_NOT_FOUND, Stat(directory + "/absent")) << directory;
  }
  EXPECT_EQ(B_OK, Stat(fSandbox.Tree("top")));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, Stat(fSandbox.Tree("absent")));

  // The user is told which limit to raise.
  EXPECT_NE(std::string::npos, fServer.Stderr().find("ulimit -n"))
      << fServer.Stderr();
}

// A server whose user has few inotify watches left: the files of a cached
// directory, served by its watch, gain second links (cp -al) that need
// watches of their own, and the copies change through the new names.
// Whatever could not be watched is answered as the kernel answers it.
class WatchBudgetTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 300;
  static constexpr int kWatches = 50;

  void SetUp() override {
    if (!testsupport::MountNamespace::Available())
      GTEST_SKIP() << testsupport::MountNamespace::kUnavailable;
    fSandbox.MakeDirectory("a");
    for (int i = 0; i < kFiles; i++)
      fSandbox.MakeFile(File("a", i));
    fServer.LimitWatches(kWatches);
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
    ASSERT_EQ(B_OK, fClient.Connect());
  }

  static std::string File(const char* directory, int i) {
    return std::string(directory) + "/f" + std::to_string(i);
  }

  // The files of `directory` whose answer differs from the kernel's record.
  int WrongAnswers(const char* directory, ostrevel::Freshness freshness) {
    int wrong = 0;
    for (int i = 0; i < kFiles; i++) {
      const std::string path = fSandbox.Tree(File(directory, i));
      struct stat truth;
      status_t status = B_ERROR;
      ostrevel::StatRecord st;
      if (stat(path.c_str(), &truth) != 0 ||
          fClient.Stat(path.c_str(), &status, &st, freshness) != B_OK ||
          status != B_OK || st.nlink != int32_t(truth.st_nlink) ||
          st.mode != truth.st_mode || st.size != truth.st_size ||
          st.ctime != int32_t(truth.st_ctim.tv_sec)) {
        wrong++;
      }
    }
    return wrong;
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
  ostrevel::Client fClient{2000000};
};

TEST_F(WatchBudgetTest, SecondLinksWithoutWatchesAreAnsweredByTheKernel) {
  status_t status = B_ERROR;
  std::vector<ostrevel::DirectoryEntry> entries;
  ASSERT_EQ(B_OK, fClient.ReadDirectory(fSandbox.Tree("a").c_str(), &status,
                                        &entries));
  ASSERT_EQ(B_OK, status);
  ASSERT_EQ(0, WrongAnswers("a", ostrevel::Freshness::kCached));

  const std::string command = "cp -al '" + fSandbox.Tree("a") + "' '" +
                              fSandbox.Tree("b") + "'";
  ASSERT_EQ(0, system(command.c_str()));
  // The background reading again finds each second link within a walk.
  int wrong = 0;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        return (wrong = WrongAnswers("a", ostrevel::Freshness::kCached)) == 0;
      },
      std::chrono::seconds(30)))
      << wrong << " of " << kFiles << " second links not seen";

  // From then on each file has a watch of its own or the kernel answers
  // for it: changes made through the names the server never looked at are
  // in the answers.
  for (int i = 0; i < kFiles; i++) {
    const std::string path = fSandbox.Tree(File("b", i));
    ASSERT_EQ(0, chmod(path.c_str(), 0600)) << path;
    std::ofstream(path, std::ios::app) << "changed";
  }
  for (ostrevel::Freshness freshness :
       {ostrevel::Freshness::kCached, ostrevel::Freshness::kFresh}) {
    EXPECT_TRUE(testsupport::eventually(
        [&] { return (wrong = WrongAnswers("a", freshness)) == 0; },
        std::chrono::seconds(30)))
        << wrong << " of " << kFiles << " answers differ from the kernel's";
  }
  EXPECT_EQ(0, WrongAnswers("b", ostrevel::Freshness::kCached));
}

}  // namespace
