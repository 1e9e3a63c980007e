#include "manager/RereadSchedule.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

const bigtime_t kInterval = 80000;
const bigtime_t kStart = 1000000;
const int32 kSlice = RereadSchedule::kRereadSlice;

// A source of records to read again: `recent` recent ones left in the
// pass, `walk` left before the end of the table.
struct Sources {
  int32 recent = 1000000;
  int32 walk = 1000000;
};

// Reads slices as the processor does, recent records first, from the
// schedule's own time on, one microsecond a slice, with `serving` told at
// each slice, until the batch ends or pauses; what it read.
RereadSchedule::Slice ReadBatch(RereadSchedule* schedule, Sources* sources,
                                bool serving = false,
                                bigtime_t* ended = nullptr) {
  bigtime_t now = schedule->NextBatch();
  EXPECT_EQ(0, schedule->TimeUntilBatch(now));
  RereadSchedule::Slice total;
  for (int slices = 0; slices < 1000; slices++) {
    RereadSchedule::Slice slice;
    slice.recent = std::min({schedule->RecentRoom(), kSlice, sources->recent});
    sources->recent -= slice.recent;
    slice.recentPassed = sources->recent == 0;
    slice.walked =
        std::min({schedule->WalkRoom(), kSlice - slice.recent, sources->walk});
    sources->walk -= slice.walked;
    slice.walkEnded = sources->walk == 0;
    total.recent += slice.recent;
    total.walked += slice.walked;
    if (!schedule->SliceRead(slice, serving, ++now))
      break;
  }
  if (ended != nullptr)
    *ended = now;
  return total;
}

TEST(RereadScheduleTest, TheFirstBatchComesAnIntervalAfterTheStart) {
  RereadSchedule schedule(kInterval, kStart);
  EXPECT_EQ(kInterval, schedule.Interval());
  EXPECT_EQ(kStart + kInterval, schedule.NextBatch());
  EXPECT_EQ(kInterval, schedule.TimeUntilBatch(kStart));
  EXPECT_EQ(1, schedule.TimeUntilBatch(kStart + kInterval - 1));
  EXPECT_EQ(0, schedule.TimeUntilBatch(kStart + kInterval));
  EXPECT_EQ(0, schedule.TimeUntilBatch(kStart + 5 * kInterval));
}

// Undisturbed, a batch reads its share of both sources and the next one
// comes a whole interval after it ended, also when it is late.
TEST(RereadScheduleTest, ABatchWithRecentNodesIsReadOnceAnInterval) {
  RereadSchedule schedule(kInterval, kStart);
  Sources sources;
  for (int batch = 0; batch < 3; batch++) {
    bigtime_t ended;
    RereadSchedule::Slice read = ReadBatch(&schedule, &sources, false, &ended);
    EXPECT_EQ(RereadSchedule::kRecentBatch, read.recent);
    EXPECT_EQ(RereadSchedule::kWalkBatch / RereadSchedule::kIdleFactor,
              read.walked);
    EXPECT_EQ(ended + kInterval, schedule.NextBatch());
  }
  RereadSchedule late(kInterval, kStart);
  RereadSchedule::Slice whole;
  whole.recent = RereadSchedule::kRecentBatch;
  whole.walked = RereadSchedule::kWalkBatch / RereadSchedule::kIdleFactor;
  EXPECT_FALSE(late.SliceRead(whole, false, kStart + 4 * kInterval));
  EXPECT_EQ(kStart + 5 * kInterval, late.NextBatch());
}

// Without recent nodes the walk goes on alone, its share of the longer
// idle interval a batch: the same pace, a fifth of the wake-ups. A recent
// node brings the short interval back.
TEST(RereadScheduleTest, AnIdleWalkWakesSeldomAtTheSamePace) {
  RereadSchedule schedule(kInterval, kStart);
  Sources sources{0, 1000000};
  const int32 idleFactor = RereadSchedule::kIdleFactor;
  bigtime_t ended;
  EXPECT_EQ(RereadSchedule::kWalkBatch / idleFactor,
            ReadBatch(&schedule, &sources, false, &ended).walked);
  for (int batch = 0; batch < 3; batch++) {
    EXPECT_EQ(ended + idleFactor * kInterval, schedule.NextBatch());
    EXPECT_EQ(RereadSchedule::kWalkBatch,
              ReadBatch(&schedule, &sources, false, &ended).walked);
  }
  sources.recent = 10;
  RereadSchedule::Slice read = ReadBatch(&schedule, &sources, false, &ended);
  EXPECT_EQ(10, read.recent);
  EXPECT_EQ(ended + kInterval, schedule.NextBatch());
  EXPECT_EQ(RereadSchedule::kWalkBatch / idleFactor,
            ReadBatch(&schedule, &sources).walked);
}

// A source that runs out ends the batch for its part; the next batch
// starts a new pass, or the walk at the table's start.
TEST(RereadScheduleTest, ASourceThatRunsOutEndsItsPartOfTheBatch) {
  struct Case {
    int32 recent;
    int32 walk;
  };
  const Case cases[] = {{0, 1000000}, {0, 5}, {40, 1000000}, {40, 3},
                        {1000000, 0}, {0, 0}};
  const int32 share = RereadSchedule::kWalkBatch / RereadSchedule::kIdleFactor;
  for (const Case& c : cases) {
    RereadSchedule schedule(kInterval, kStart);
    Sources sources{c.recent, c.walk};
    bigtime_t ended;
    RereadSchedule::Slice read = ReadBatch(&schedule, &sources, false, &ended);
    EXPECT_EQ(std::min(c.recent, RereadSchedule::kRecentBatch), read.recent)
        << c.recent << " " << c.walk;
    EXPECT_EQ(std::min(c.walk, share), read.walked)
        << c.recent << " " << c.walk;
    // Ended, not paused.
    const int32 factor = c.recent > 0 ? 1 : RereadSchedule::kIdleFactor;
    EXPECT_EQ(ended + factor * kInterval, schedule.NextBatch())
        << c.recent << " " << c.walk;
  }
}

// While a request is served, a batch pauses after each slice and goes on
// an eighth of the interval later: a request waits for one slice at most,
// and the batch reads no more than its share. Served once the batch is
// under way, it pauses after that slice; the request answered, it goes on.
TEST(RereadScheduleTest, WhileServingABatchPausesAfterEachSlice) {
  RereadSchedule schedule(kInterval, kStart);
  Sources sources;
  int32 recent = 0;
  int32 walked = 0;
  int32 pauses = 0;
  bigtime_t resumed = schedule.NextBatch();
  for (;;) {
    RereadSchedule::Slice read = ReadBatch(&schedule, &sources, true);
    EXPECT_LE(read.recent + read.walked, kSlice);
    recent += read.recent;
    walked += read.walked;
    if (recent == RereadSchedule::kRecentBatch &&
        walked == RereadSchedule::kWalkBatch / RereadSchedule::kIdleFactor) {
      EXPECT_EQ(resumed + 1 + kInterval, schedule.NextBatch());
      break;
    }
    EXPECT_EQ(resumed + 1 + kInterval / 8, schedule.NextBatch());
    resumed = schedule.NextBatch();
    pauses++;
    ASSERT_LT(pauses, 100);
  }
  // Whole slices, the recent records first.
  EXPECT_EQ((RereadSchedule::kRecentBatch +
             RereadSchedule::kWalkBatch / RereadSchedule::kIdleFactor +
             kSlice - 1) / kSlice - 1,
            pauses);

  RereadSchedule cut(kInterval, kStart);
  RereadSchedule::Slice one;
  one.recent = kSlice;
  EXPECT_TRUE(cut.SliceRead(one, false, kStart + kInterval));
  EXPECT_FALSE(cut.SliceRead(one, true, kStart + kInterval));
  EXPECT_EQ(kStart + kInterval + kInterval / 8, cut.NextBatch());
  EXPECT_EQ(RereadSchedule::kRecentBatch - 2 * kSlice, cut.RecentRoom());
  EXPECT_EQ(RereadSchedule::kWalkBatch / RereadSchedule::kIdleFactor,
            cut.WalkRoom());
}

// An interval shorter than eight microseconds still leaves a microsecond
// between the slices of a served batch.
TEST(RereadScheduleTest, AServedBatchAlwaysWaits) {
  RereadSchedule schedule(3, kStart);
  RereadSchedule::Slice one;
  one.recent = 1;
  EXPECT_FALSE(schedule.SliceRead(one, true, kStart + 3));
  EXPECT_EQ(kStart + 4, schedule.NextBatch());
  EXPECT_EQ(1, schedule.TimeUntilBatch(kStart + 3));
}

}  // namespace
