#include "platform/base/MountWatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/MountNamespace.h"
#include "testsupport/ScratchTree.h"

namespace {

using platform::MountWatch;

class MountWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fTree.IsValid()); }

  // Also removed when the child of a death test, which makes its own, exits.
  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
};

TEST_F(MountWatchTest, WithoutTheHostsListNothingIsTold) {
  MountWatch watch;
  EXPECT_FALSE(watch.Changed());
  EXPECT_EQ(B_ENTRY_NOT_FOUND, watch.Init(fTree.Path("none").c_str()));
  EXPECT_FALSE(watch.Changed());
  // A copy of the list is a plain file, which never tells a change.
  fTree.MakeFile("mountinfo", "21 1 0:20 / / rw - overlay overlay rw\n");
  ASSERT_EQ(B_OK, watch.Init(fTree.Path("mountinfo").c_str()));
  fTree.MakeFile("mountinfo", "");
  EXPECT_FALSE(watch.Changed());
}

// Ends the child with a failure that names the check.
void Check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    fflush(stderr);
    _exit(1);
  }
}

// The host's own list, in a mount namespace of the test's own (no root
// needed): a mount made, and one ended, are each told once.
TEST_F(MountWatchTest, TheHostsListTellsMountsMadeAndEnded) {
  if (!testsupport::MountNamespace::Available())
    GTEST_SKIP() << testsupport::MountNamespace::kUnavailable;

  const std::string point = fTree.Path("point");
  fTree.MakeDirectory("point");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Check(testsupport::MountNamespace::Enter(), "own mount namespace");
        MountWatch watch;
        Check(watch.Init() == B_OK, "Init");
        Check(!watch.Changed(), "no change yet");
        Check(testsupport::MountNamespace::MountScratch(point), "mount");
        Check(watch.Changed(), "the mount is a change");
        Check(!watch.Changed(), "told once");
        Check(testsupport::MountNamespace::Unmount(point), "umount");
        Check(watch.Changed(), "the end is a change");
        Check(!watch.Changed(), "told once");
        // Made and ended between two polls: still a change.
        Check(testsupport::MountNamespace::MountScratch(point), "mount");
        Check(testsupport::MountNamespace::Unmount(point, true),
              "lazy umount");
        Check(watch.Changed(), "a short mount is a change");
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
