#include "platform/monitoring/MonitoringProgress.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

uint64 load(uint64* word) {
  return std::atomic_ref<uint64>(*word).load();
}

TEST(MonitoringProgressTest, PublishedWordsSettleOnlyWhenEveryUnitFinished) {
  MonitoringProgress progress;
  progress.Begin(1);  // before any words: counted all the same
  uint64 words[2] = {0, 0};
  progress.Publish(words);
  EXPECT_EQ(load(&words[0]), 1u);
  EXPECT_EQ(load(&words[1]), 0u);
  progress.Update(3, 1);  // a batch that made three messages ends
  EXPECT_EQ(load(&words[0]), 4u);
  EXPECT_EQ(load(&words[1]), 1u);
  progress.Finish(2);
  EXPECT_NE(load(&words[0]), load(&words[1]));
  progress.Finish(1);
  EXPECT_EQ(load(&words[0]), 4u);
  EXPECT_EQ(load(&words[1]), 4u);

  // What no unit began never counts as finished: a later unit still
  // shows.
  progress.Finish(5);
  progress.Begin(1);
  EXPECT_EQ(load(&words[1]) + 1, load(&words[0]));
  uint64 begun, finished;
  progress.Counts(&begun, &finished);
  EXPECT_EQ(begun, 5u);
  EXPECT_EQ(finished, 4u);
}

TEST(MonitoringProgressTest, WordsNoLongerPublishedNeverSettle) {
  MonitoringProgress progress;
  uint64 first[2] = {0, 0};
  uint64 second[2] = {0, 0};
  progress.Publish(first);
  progress.Publish(second);
  EXPECT_EQ(load(&first[0]), 1u);
  EXPECT_EQ(load(&first[1]), 0u);
  EXPECT_EQ(load(&second[0]), load(&second[1]));
  progress.Update(2, 2);
  EXPECT_EQ(load(&first[0]), 1u);  // no longer moves
  EXPECT_EQ(load(&second[0]), 2u);

  progress.Withdraw(first);  // not where they go: nothing changes
  progress.Update(1, 1);
  EXPECT_EQ(load(&second[0]), 3u);
  EXPECT_EQ(load(&second[1]), 3u);
  progress.Withdraw(second);
  EXPECT_EQ(load(&second[0]), 4u);
  EXPECT_EQ(load(&second[1]), 3u);
  progress.Update(1, 2);
  EXPECT_EQ(load(&second[0]), 4u);
}

// A reader that loads the finished word, then the begun word, never sees
// more finished than begun, and sees them equal only when they were.
TEST(MonitoringProgressTest, AReaderNeverSeesMoreFinishedThanBegun) {
  MonitoringProgress progress;
  uint64 words[2] = {0, 0};
  progress.Publish(words);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      uint64 finished = load(&words[1]);
      uint64 begun = load(&words[0]);
      if (finished > begun)
        bad++;
    }
  });
  std::thread finisher([&] {
    for (int i = 0; i < 20000; i++)
      progress.Finish(1);
  });
  for (int i = 0; i < 20000; i++)
    progress.Begin(1);
  finisher.join();
  progress.Finish(20000);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(load(&words[0]), load(&words[1]));
}

}  // namespace
}  // namespace platform

// The reader's bound on the work on its way: a wait ends once enough units
// finished, and only then.
TEST(MonitoringProgressTest, AWaitForFewerOnTheirWayEndsWhenEnoughFinished) {
  platform::MonitoringProgress progress;
  EXPECT_TRUE(progress.WaitFewerOnTheirWay(1, 0));
  progress.Begin(3);
  EXPECT_FALSE(progress.WaitFewerOnTheirWay(3, 0));
  EXPECT_TRUE(progress.WaitFewerOnTheirWay(4, 0));

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    waited = progress.WaitFewerOnTheirWay(2, 60000000);
  });
  progress.Finish(1);  // 2 on their way: not fewer than 2
  EXPECT_FALSE(progress.WaitFewerOnTheirWay(2, 0));
  progress.Finish(1);
  waiter.join();
  EXPECT_TRUE(waited);
}
