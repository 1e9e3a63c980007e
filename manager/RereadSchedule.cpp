#include "manager/RereadSchedule.h"

#include <algorithm>

RereadSchedule::RereadSchedule(bigtime_t interval, bigtime_t now)
    : fInterval(interval), fNextBatch(now + interval) {}

bigtime_t RereadSchedule::TimeUntilBatch(bigtime_t now) const {
  return std::max<bigtime_t>(0, fNextBatch - now);
}

bool RereadSchedule::SliceRead(const Slice& slice, bool serving,
                               bigtime_t now) {
  fRecentRead += slice.recent;
  fWalkRead += slice.walked;
  fRecentPassed = fRecentPassed || slice.recentPassed;
  fWalkEnded = fWalkEnded || slice.walkEnded;
  const bool recentDone = fRecentPassed || RecentRoom() <= 0;
  const bool walkDone = fWalkEnded || WalkRoom() <= 0;
  if (recentDone && walkDone) {
    // Nothing recent: the walk alone, in batches of its share of a longer
    // time, so that an idle server seldom wakes.
    const bool idle = fRecentRead == 0;
    fWalkShare = idle ? kWalkBatch : kWalkBatch / kIdleFactor;
    fNextBatch = now + (idle ? kIdleFactor : 1) * fInterval;
    fRecentRead = 0;
    fWalkRead = 0;
    fRecentPassed = false;
    fWalkEnded = false;
    return false;
  }
  if (serving) {
    // The rest of the batch after a pause, at the same pace.
    fNextBatch = now + std::max<bigtime_t>(1, fInterval / kPausesInInterval);
    return false;
  }
  return true;
}
