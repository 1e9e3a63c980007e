// Holds a Mutex from construction to destruction, or until Unlock(); may
// take it again with Lock(). The waits on a condition variable let go of
// the lock while they sleep and hold it again when they return, as
// std::condition_variable's own do with the std::unique_lock kept here:
// to the analysis the lock is held throughout, so a predicate that reads
// guarded state is marked REQUIRES(that lock).
#ifndef PLATFORM_BASE_MUTEX_LOCK_H
#define PLATFORM_BASE_MUTEX_LOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"

namespace platform {

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : fLock(mutex.fMutex) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { fLock.lock(); }
  void Unlock() RELEASE() { fLock.unlock(); }

  template <typename Predicate>
  void Wait(std::condition_variable& changed, Predicate ready) {
    changed.wait(fLock, std::move(ready));
  }
  // Whether `ready` holds on return; false when the time ran out first.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(std::condition_variable& changed,
               const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) {
    return changed.wait_for(fLock, timeout, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> fLock;
};

}  // namespace platform

#endif  // PLATFORM_BASE_MUTEX_LOCK_H
