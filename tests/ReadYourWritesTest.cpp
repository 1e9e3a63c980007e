// Read-your-writes through the real server: a change that has completed
// before a request is sent is in that request's answer, with no wait in
// between. Each kind of change is made and asked about at once, many times
// over; every answer must already show it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "tests/ServedTreeTest.h"

namespace {

const int kTries = 1000;

class ReadYourWritesTest : public e2e::ServedTreeTest {
 protected:
  // The status of a fresh stat of `relative` in the tree, and its size on
  // B_OK.
  status_t Stat(const std::string& relative, int64* size = nullptr) {
    ostrevel::StatRecord st;
    status_t status = StatStatus(fSandbox.Tree(relative), &st,
                                 ostrevel::Freshness::kFresh);
    if (status == B_OK && size != nullptr)
      *size = st.size;
    return status;
  }
};

TEST_F(ReadYourWritesTest, AWriteIsInTheNextStat) {
  fSandbox.MakeFile("f", "");
  int64 size = -1;
  ASSERT_EQ(Stat("f", &size), B_OK);
  int fd = ::open(fSandbox.Tree("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  int stale = 0;
  for (int i = 1; i <= kTries; i++) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    size = -1;
    if (Stat("f", &size) != B_OK || size != i)
      stale++;
  }
  ::close(fd);
  EXPECT_EQ(stale, 0) << "of " << kTries;
}

TEST_F(ReadYourWritesTest, ARenameIsInTheNextStatOfBothNames) {
  fSandbox.MakeFile("a");
  ASSERT_EQ(Stat("a"), B_OK);
  ASSERT_EQ(Stat("b"), B_ENTRY_NOT_FOUND);
  int staleOld = 0;
  int staleNew = 0;
  const char* names[] = {"a", "b"};
  for (int i = 0; i < kTries; i++) {
    const std::string from = names[i % 2];
    const std::string to = names[(i + 1) % 2];
    ASSERT_EQ(std::rename(fSandbox.Tree(from).c_str(),
                          fSandbox.Tree(to).c_str()), 0);
    if (Stat(from) != B_ENTRY_NOT_FOUND)
      staleOld++;
    if (Stat(to) != B_OK)
      staleNew++;
  }
  EXPECT_EQ(staleOld, 0) << "of " << kTries;
  EXPECT_EQ(staleNew, 0) << "of " << kTries;
}

// Into a directory never asked about and back: the first half of a move
// whose second half no watch reports is not held back.
TEST_F(ReadYourWritesTest, AMoveOutOfTheCachedTreeIsInTheNextStat) {
  fSandbox.MakeFile("f");
  ASSERT_EQ(Stat("f"), B_OK);
  const std::string away = fSandbox.Base() + "/away";
  ASSERT_EQ(::mkdir(away.c_str(), 0755), 0);
  const std::string outside = away + "/f";
  int stale = 0;
  for (int i = 0; i < kTries / 10; i++) {
    ASSERT_EQ(std::rename(fSandbox.Tree("f").c_str(), outside.c_str()), 0);
    if (Stat("f") != B_ENTRY_NOT_FOUND)
      stale++;
    ASSERT_EQ(std::rename(outside.c_str(), fSandbox.Tree("f").c_str()), 0);
    if (Stat("f") != B_OK)
      stale++;
  }
  EXPECT_EQ(stale, 0) << "of " << kTries / 5;
}

TEST_F(ReadYourWritesTest, ACreationAndARemovalAreInTheNextListing) {
  fSandbox.MakeDirectory("d");
  ASSERT_FALSE(Lists(fSandbox.Tree("d"), "n"));
  int stale = 0;
  for (int i = 0; i < kTries; i++) {
    const std::string path = fSandbox.Tree("d/n");
    if (i % 2 == 0) {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    if (Lists(fSandbox.Tree("d"), "n") != (i % 2 == 0))
      stale++;
  }
  EXPECT_EQ(stale, 0) << "of " << kTries;
}

}  // namespace
