#include "manager/FileSystemKinds.h"

#include <gtest/gtest.h>

namespace {

const platform::dev_t kDisk = platform::encode_device(8, 1);
const platform::dev_t kProc = platform::encode_device(0, 22);
const platform::dev_t kNetwork = platform::encode_device(0, 51);

TEST(FileSystemKindsTest, KeepsWhatEachDeviceAnswered) {
  FileSystemKinds kinds;
  bool reports = false;
  EXPECT_FALSE(kinds.Find(kDisk, &reports));
  kinds.Remember(kDisk, true);
  kinds.Remember(kProc, false);
  EXPECT_EQ(2u, kinds.Count());
  // In turns, so that the device last found is not always the one asked.
  const platform::dev_t order[] = {kDisk, kProc, kProc, kDisk, kProc};
  for (platform::dev_t device : order) {
    ASSERT_TRUE(kinds.Find(device, &reports)) << device;
    EXPECT_EQ(device == kDisk, reports) << device;
  }
  EXPECT_FALSE(kinds.Find(kNetwork, &reports));
}

// Also the device last found is forgotten, and the table is filled again
// by what is asked after.
TEST(FileSystemKindsTest, ClearForgetsEveryDevice) {
  for (platform::dev_t lastFound : {kDisk, kProc}) {
    SCOPED_TRACE(lastFound);
    FileSystemKinds kinds;
    kinds.Remember(kDisk, true);
    kinds.Remember(kProc, false);
    bool reports;
    ASSERT_TRUE(kinds.Find(lastFound, &reports));
    kinds.Clear();
    EXPECT_EQ(0u, kinds.Count());
    EXPECT_FALSE(kinds.Find(kProc, &reports));
    EXPECT_FALSE(kinds.Find(kDisk, &reports));
    // Another file system mounted under the number gives its own answer.
    kinds.Remember(kProc, true);
    ASSERT_TRUE(kinds.Find(kProc, &reports));
    EXPECT_TRUE(reports);
    EXPECT_FALSE(kinds.Find(kDisk, &reports));
  }
}

}  // namespace
