#include "manager/RereadSchedule.h"

#include <gtest/gtest.h>

namespace {

const bigtime_t kInterval = 80000;
const bigtime_t kStart = 1000000;
const int32 kSlicesInBatch =
    RereadSchedule::kRereadBatch / RereadSchedule::kRereadSlice;

// Reads the batch that is due at the schedule's own time, one microsecond
// a slice, with `serving` told at each slice; returns the slices it read.
int32 ReadBatch(RereadSchedule* schedule, bool serving,
                bool walkEndsAtSlice = false, int32 walkEnd = 0) {
  bigtime_t now = schedule->NextBatch();
  EXPECT_EQ(0, schedule->TimeUntilBatch(now));
  int32 slices = 0;
  bool another = true;
  while (another) {
    slices++;
    bool walkEnded = walkEndsAtSlice && slices == walkEnd;
    another = schedule->SliceRead(walkEnded, serving, ++now);
    if (slices > kSlicesInBatch)
      break;
  }
  return slices;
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

// Undisturbed, a batch is read whole and the next one comes a whole
// interval after it ended, also when it is late.
TEST(RereadScheduleTest, AnIdleBatchIsReadWholeOnceAnInterval) {
  RereadSchedule schedule(kInterval, kStart);
  for (int batch = 0; batch < 3; batch++) {
    bigtime_t ended = schedule.NextBatch() + kSlicesInBatch;
    EXPECT_EQ(kSlicesInBatch, ReadBatch(&schedule, false));
    EXPECT_EQ(ended + kInterval, schedule.NextBatch());
  }
  RereadSchedule late(kInterval, kStart);
  EXPECT_TRUE(late.SliceRead(false, false, kStart + 3 * kInterval));
  for (int32 i = 1; i < kSlicesInBatch - 1; i++)
    EXPECT_TRUE(late.SliceRead(false, false, kStart + 3 * kInterval));
  EXPECT_FALSE(late.SliceRead(false, false, kStart + 4 * kInterval));
  EXPECT_EQ(kStart + 5 * kInterval, late.NextBatch());
}

// A walk that reaches the end of the table ends the batch, which does not
// go on at the start of the table; the next one is a whole one.
TEST(RereadScheduleTest, TheEndOfTheWalkEndsTheBatch) {
  for (int32 end = 1; end <= kSlicesInBatch; end++) {
    RereadSchedule schedule(kInterval, kStart);
    bigtime_t ended = schedule.NextBatch() + end;
    EXPECT_EQ(end, ReadBatch(&schedule, false, true, end));
    EXPECT_EQ(ended + kInterval, schedule.NextBatch()) << end;
    EXPECT_EQ(kSlicesInBatch, ReadBatch(&schedule, false)) << end;
  }
  // While a request is served too: the walk is done for this interval.
  RereadSchedule schedule(kInterval, kStart);
  EXPECT_EQ(1, ReadBatch(&schedule, true, true, 1));
  EXPECT_EQ(kStart + kInterval + 1 + kInterval, schedule.NextBatch());
}

// While a request is served, a batch is one slice and the next comes an
// eighth of the interval later: the walk keeps its pace, one batch's
// worth of slices an interval.
TEST(RereadScheduleTest, WhileServingEachBatchIsOneSliceAtTheSamePace) {
  RereadSchedule schedule(kInterval, kStart);
  bigtime_t first = schedule.NextBatch();
  for (int32 i = 0; i < kSlicesInBatch; i++) {
    bigtime_t ended = schedule.NextBatch() + 1;
    EXPECT_EQ(1, ReadBatch(&schedule, true));
    EXPECT_EQ(ended + kInterval / kSlicesInBatch, schedule.NextBatch());
  }
  EXPECT_EQ(first + kInterval + kSlicesInBatch, schedule.NextBatch());
  // Served once the batch is under way: it stops after that slice.
  RereadSchedule cut(kInterval, kStart);
  EXPECT_TRUE(cut.SliceRead(false, false, kStart + kInterval));
  EXPECT_TRUE(cut.SliceRead(false, false, kStart + kInterval));
  EXPECT_FALSE(cut.SliceRead(false, true, kStart + kInterval));
  EXPECT_EQ(kStart + kInterval + kInterval / kSlicesInBatch, cut.NextBatch());
  // The request answered, the next batch is a whole one again.
  EXPECT_EQ(kSlicesInBatch, ReadBatch(&cut, false));
}

// An interval shorter than a batch's slices still leaves a microsecond
// between the slices of a served walk.
TEST(RereadScheduleTest, AServedWalkAlwaysWaits) {
  RereadSchedule schedule(3, kStart);
  EXPECT_FALSE(schedule.SliceRead(false, true, kStart + 3));
  EXPECT_EQ(kStart + 4, schedule.NextBatch());
  EXPECT_EQ(1, schedule.TimeUntilBatch(kStart + 3));
}

}  // namespace
