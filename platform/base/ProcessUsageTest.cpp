/*
 * Compares two usage snapshots taken around one open, then maps host errors and checks which
 * counters move. The counters are process-wide and only grow, so the expectations are differences
 * from values read at the start.
 */
#include "platform/base/ProcessUsage.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/FileDescriptor.h"

namespace {

using platform::Limit;

TEST(ProcessUsageTest, CountsWhatTheProcessHolds) {
  platform::process_usage before;
  platform::get_process_usage(&before);
  platform::FileDescriptor opened(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(opened.Get(), 0);
  platform::process_usage after;
  platform::get_process_usage(&after);

  EXPECT_GT(before.open_descriptors, 2);
  // Holds only while nothing else in the process opens or closes a descriptor between the
  // snapshots; `opened` lives past the second one.
  EXPECT_EQ(after.open_descriptors, before.open_descriptors + 1);
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited soft limit passes too: RLIM_INFINITY converts to -1, which is also what the
  // snapshot reports for it.
  EXPECT_EQ(after.descriptor_limit, int64(limit.rlim_cur));
  EXPECT_GT(after.resident_bytes, 1 << 20);
  EXPECT_GT(after.inotify_watch_limit, 0);
}

// The host errors of a run out of descriptors are counted where every host
// error is mapped; others are not.
TEST(ProcessUsageTest, DescriptorLimitHitsAreCountedWhereErrnoIsMapped) {
  const int64 descriptors = platform::limit_hits(Limit::kDescriptors);
  const int64 watches = platform::limit_hits(Limit::kInotifyWatches);
  EXPECT_EQ(platform::status_from_errno(EMFILE), B_NO_MORE_FDS);
  // EMFILE and ENFILE make up the two descriptor hits expected below; ENOENT and ENOSPC move
  // neither counter.
  platform::status_from_errno(ENFILE);
  platform::status_from_errno(ENOENT);
  platform::status_from_errno(ENOSPC);
  EXPECT_EQ(platform::limit_hits(Limit::kDescriptors), descriptors + 2);
  EXPECT_EQ(platform::limit_hits(Limit::kInotifyWatches), watches);

  platform::note_limit_hit(Limit::kInotifyWatches);
  EXPECT_EQ(platform::limit_hits(Limit::kInotifyWatches), watches + 1);
  EXPECT_EQ(platform::limit_hits(Limit::kDescriptors), descriptors + 2);
}

}  // namespace
