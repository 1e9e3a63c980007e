#include "manager/RereadSchedule.h"

#include <algorithm>

RereadSchedule::RereadSchedule(bigtime_t interval, bigtime_t now)
    : fInterval(interval), fNextBatch(now + interval) {}

bigtime_t RereadSchedule::TimeUntilBatch(bigtime_t now) const {
  return std::max<bigtime_t>(0, fNextBatch - now);
}

bool RereadSchedule::SliceRead(bool walkEnded, bool serving, bigtime_t now) {
  fSlices++;
  if (walkEnded || fSlices >= kSlicesInBatch) {
    _EndBatch(now, fInterval);
    return false;
  }
  if (serving) {
    // The rest of the walk in slices at the same pace.
    _EndBatch(now, std::max<bigtime_t>(1, fInterval / kSlicesInBatch));
    return false;
  }
  return true;
}

void RereadSchedule::_EndBatch(bigtime_t now, bigtime_t delay) {
  fSlices = 0;
  fNextBatch = now + delay;
}
