#include "watchman/WatchmanClock.h"

#include <gtest/gtest.h>

#include <regex>

namespace watchman {
namespace {

TEST(WatchmanClockTest, ReadsBackWhatItWritesAndNothingElse) {
  WatchmanClock clock;
  clock.instance = 0x0123456789abcdefULL;
  clock.tick = 12;
  clock.generation = 3;
  clock.sequence = 18446744073709551615ULL;
  const std::string text = clock.Format();
  EXPECT_EQ(text, "c:81985529216486895:12:3:18446744073709551615");
  // The form Watchman's clients and tests expect of a clock.
  EXPECT_TRUE(std::regex_match(text, std::regex("c:\\d+:\\d+:\\d+:\\d+")));
  WatchmanClock read;
  ASSERT_TRUE(WatchmanClock::Parse(text, &read));
  EXPECT_EQ(read.instance, clock.instance);
  EXPECT_EQ(read.tick, clock.tick);
  EXPECT_EQ(read.generation, clock.generation);
  EXPECT_EQ(read.sequence, clock.sequence);

  // Watchman's own clocks read as another instance's.
  ASSERT_TRUE(WatchmanClock::Parse("c:1700000000:1234:1:55", &read));
  EXPECT_NE(read.instance, clock.instance);

  // Named cursors, times, older forms and damaged texts are not clocks:
  // they answer a fresh instance.
  for (const char* other :
       {"n:cursor", "1700000000", "", "c:", "c:81985529216486895:12:3:",
        "c:81985529216486895:12:3:7x", "c:81985529216486895::3:7",
        "c:0123456789abcdef:3:7", "c:81985529216486895:12:3:7:1",
        "c:18446744073709551616:12:3:7", "c:-1:12:3:7",
        "c:81985529216486895:12:3:18446744073709551616",
        "x:81985529216486895:12:3:7"}) {
    WatchmanClock parsed;
    parsed.sequence = 99;
    EXPECT_FALSE(WatchmanClock::Parse(other, &parsed)) << other;
    EXPECT_EQ(parsed.sequence, 99u) << "written only on success: " << other;
  }
}

}  // namespace
}  // namespace watchman
