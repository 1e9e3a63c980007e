/*
 * Counts the calls made at each Call and makes chosen ones fail on demand. inject_failure arms a
 * call's entry, and should_fail, asked once per call, counts it and uses the entry up. The entries
 * are guarded by one lock; the counters are atomic and work without it.
 */
#include "platform/base/Seams.h"

#include <array>
#include <atomic>

#include "platform/base/Mutex.h"
#include "platform/base/MutexLock.h"
#include "platform/base/ThreadAnnotations.h"

namespace platform {

namespace {

struct Failure {
  status_t status = B_OK;
  int32 skip = 0;
  int32 times = 0;
};

constexpr size_t kCallCount = static_cast<size_t>(Call::kCount);

Mutex sFailureLock;
std::array<Failure, kCallCount> sFailures GUARDED_BY(sFailureLock);
// Lets the common case, nothing armed, skip the lock.
std::atomic<int32> sArmedCount{0};
std::array<std::atomic<int64>, kCallCount> sCallCounts{};

}  // namespace

void inject_failure(Call call, status_t status, int32 times, int32 skip) {
  MutexLock guard(sFailureLock);
  Failure& failure = sFailures[static_cast<size_t>(call)];
  // sArmedCount is the number of entries with times above 0, so only a change between zero and
  // nonzero moves it: re-arming from 2 to 5 leaves it alone.
  if (failure.times == 0 && times > 0)
    sArmedCount++;
  else if (failure.times > 0 && times <= 0)
    sArmedCount--;
  failure.status = status;
  failure.times = times > 0 ? times : 0;
  failure.skip = skip > 0 ? skip : 0;
}

void clear_failures() {
  MutexLock guard(sFailureLock);
  sFailures.fill(Failure());
  sArmedCount = 0;
}

int64 call_count(Call call) {
  return sCallCounts[static_cast<size_t>(call)].load();
}

void reset_call_counts() {
  for (std::atomic<int64>& count : sCallCounts)
    count = 0;
}

bool should_fail(Call call, status_t* status) {
  sCallCounts[static_cast<size_t>(call)]++;
  if (sArmedCount.load() == 0)
    return false;
  MutexLock guard(sFailureLock);
  Failure& failure = sFailures[static_cast<size_t>(call)];
  if (failure.times == 0)
    return false;
  // Skipped calls pass before times is touched: with skip 2 and times 1, the third call fails and
  // the fourth passes.
  if (failure.skip > 0) {
    failure.skip--;
    return false;
  }
  *status = failure.status;
  if (--failure.times == 0)
    sArmedCount--;
  return true;
}

}  // namespace platform
