// End-to-end tests of the server at the host's limits: a listing never
// answers B_OK without all its names, and the server keeps answering the
// paths it can.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"

namespace {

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

TEST_F(DescriptorBudgetTest, NoListingIsPartialAndOtherPathsAnswer) {
  std::vector<std::string> names;
  // The tree cannot be listed whole, on every try, and says so.
  for (int attempt = 0; attempt < 2; attempt++) {
    EXPECT_EQ(B_NO_MORE_FDS, List(fSandbox.Tree(), &names))
        << "attempt " << attempt << ": " << names.size() << " names";
    EXPECT_TRUE(names.empty());
  }

  // Every subdirectory lists whole or fails; those cached before the
  // budget ran out answer, their files too, and so does a file of the
  // tree itself, which needs no descriptor.
  int whole = 0;
  for (int i = 0; i < kDirectories; i++) {
    std::string directory = fSandbox.Tree("d" + std::to_string(i));
    status_t status = List(directory, &names);
    if (status == B_OK) {
      EXPECT_EQ(size_t(kFilesEach + 2), names.size()) << directory;
      EXPECT_EQ(B_OK, Stat(directory + "/f0"));
      whole++;
    } else {
      EXPECT_EQ(B_NO_MORE_FDS, status) << directory;
      EXPECT_TRUE(names.empty()) << directory;
    }
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, kDirectories);
  EXPECT_EQ(B_OK, Stat(fSandbox.Tree("top")));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, Stat(fSandbox.Tree("absent")));

  // The user is told which limit to raise.
  EXPECT_NE(std::string::npos, fServer.Stderr().find("ulimit -n"))
      << fServer.Stderr();
}

}  // namespace
