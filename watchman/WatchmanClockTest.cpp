/*
 * Checks that a clock comes back unchanged through Format and Parse, and that Parse refuses
 * foreign forms, missing or overflowing numbers and trailing characters, leaving its target as it
 * was.
 */
#include "watchman/WatchmanClock.h"

#include <gtest/gtest.h>

namespace watchman {
namespace {

TEST(WatchmanClockTest, ReadsBackWhatItWritesAndNothingElse) {
  WatchmanClock clock;
  // The leading zero shows that the instance is written in hexadecimal at its full sixteen digits.
  clock.instance = 0x0123456789abcdefULL;
  clock.generation = 3;
  // The largest uint64; one more, ending in 616 below, has to be refused, not wrapped to 0.
  clock.sequence = 18446744073709551615ULL;
  const std::string text = clock.Format();
  EXPECT_EQ(text, "c:0123456789abcdef:3:18446744073709551615");
  WatchmanClock read;
  ASSERT_TRUE(WatchmanClock::Parse(text, &read));
  EXPECT_EQ(read.instance, clock.instance);
  EXPECT_EQ(read.generation, clock.generation);
  EXPECT_EQ(read.sequence, clock.sequence);

  // Watchman's own clocks, named cursors, times and damaged texts are
  // not ours: they answer a fresh instance.
  for (const char* other :
       {"c:1700000000:1234:1:55", "n:cursor", "1700000000", "", "c:",
        "c:0123456789abcdef:3:", "c:0123456789abcdef:3:7x",
        "c:0123456789abcdef::7", "c:0123456789abcdef:3:18446744073709551616",
        "x:0123456789abcdef:3:7"}) {
    WatchmanClock parsed;
    parsed.sequence = 99;
    EXPECT_FALSE(WatchmanClock::Parse(other, &parsed)) << other;
    EXPECT_EQ(parsed.sequence, 99u) << "written only on success: " << other;
  }
}

}  // namespace
}  // namespace watchman
