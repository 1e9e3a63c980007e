#include "watchman/WatchmanClock.h"

#include <gtest/gtest.h>

namespace watchman {
namespace {

TEST(WatchmanClockTest, ReadsBackWhatItWritesAndNothingElse) {
  WatchmanClock clock;
  clock.instance = 0x0123456789abcdefULL;
  clock.tick = 12;
  clock.generation = 3;
  clock.sequence = 18446744073709551615ULL;
  const std::string text = clock.Format();
  EXPECT_EQ(text, "c:81985529216486895:3:12:18446744073709551615");
  // The form Watchman's clients and tests expect of a clock:
  // c:\d+:\d+:\d+:\d+.
  size_t fields = 0;
  for (size_t at = 2, end; at <= text.size(); at = end + 1, fields++) {
    end = text.find(':', at);
    if (end == std::string::npos)
      end = text.size();
    EXPECT_GT(end, at) << text;
    for (size_t i = at; i < end; i++)
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
  }
  EXPECT_EQ(text.rfind("c:", 0), 0u);
  EXPECT_EQ(fields, 4u) << text;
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
