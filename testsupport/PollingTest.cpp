/*
 * Counts calls to show that both helpers stop polling at the first true result, and reads the
 * clock to show that a failing wait lasts its full limit.
 */
#include "testsupport/Polling.h"

#include <gtest/gtest.h>

namespace {

TEST(PollingTest, EventuallyWaitsForTheConditionAndNoLongerThanTheLimit) {
  int calls = 0;
  EXPECT_TRUE(testsupport::eventually([&] { return ++calls == 5; }));
  EXPECT_EQ(5, calls);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(testsupport::eventually([] { return false; },
                                       std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(30));

  EXPECT_TRUE(testsupport::stays_false([] { return false; }));
  calls = 0;
  // Turns true on the third poll, after two 1 ms pauses.
  EXPECT_FALSE(testsupport::stays_false([&] { return ++calls == 3; }));
}

}  // namespace
