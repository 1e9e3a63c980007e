/*
 * Calls should_fail directly, in place of a platform call, and checks its verdicts and counts.
 */
#include "platform/base/Seams.h"

#include <gtest/gtest.h>

namespace {

using platform::Call;

class SeamsTest : public testing::Test {
 protected:
  // Plans and counts are process-wide, so leftovers would reach the next test.
  void TearDown() override {
    platform::clear_failures();
    platform::reset_call_counts();
  }
};

TEST_F(SeamsTest, FailsAfterSkipForTheGivenTimes) {
  platform::inject_failure(Call::kLstat, B_IO_ERROR, 2, 1);
  status_t results[4];
  for (status_t& result : results) {
    // should_fail writes the status only when the call is to fail, so B_OK left here marks a pass.
    result = B_OK;
    platform::should_fail(Call::kLstat, &result);
  }
  EXPECT_EQ(results[0], B_OK);
  EXPECT_EQ(results[1], B_IO_ERROR);
  EXPECT_EQ(results[2], B_IO_ERROR);
  EXPECT_EQ(results[3], B_OK);
  EXPECT_EQ(platform::call_count(Call::kLstat), 4);
  EXPECT_EQ(platform::call_count(Call::kOpendir), 0);
}

TEST_F(SeamsTest, ClearDisarmsAndResetZeroesCounts) {
  platform::inject_failure(Call::kWatchNode, B_NO_MEMORY, 5);
  platform::clear_failures();
  status_t status = B_OK;
  EXPECT_FALSE(platform::should_fail(Call::kWatchNode, &status));
  EXPECT_EQ(status, B_OK);
  // The should_fail above counted one call, so the zero below comes from this reset.
  platform::reset_call_counts();
  EXPECT_EQ(platform::call_count(Call::kWatchNode), 0);
}

}  // namespace
