#include "platform/kit/Locker.h"

#include <chrono>

#include "platform/kernel/OS.h"

BLocker::BLocker() : BLocker(nullptr) {}

BLocker::BLocker(const char* name)
    : fName(name != nullptr ? name : ""), fOwner(std::thread::id()), fCount(0) {}

// REQUIRES: no thread holds the lock.
BLocker::~BLocker() {}

bool BLocker::Lock() {
  fMutex.lock();
  fOwner = std::this_thread::get_id();
  fCount++;
  return true;
}

// A timeout of 0 or less only tries (B_WOULD_BLOCK when another thread holds
// the lock); B_INFINITE_TIMEOUT waits without limit. Locks on B_OK only, a
// result the thread-safety analysis cannot take for a success.
status_t BLocker::LockWithTimeout(bigtime_t timeout)
    NO_THREAD_SAFETY_ANALYSIS {
  if (platform::is_endless_timeout(timeout)) {
    Lock();
    return B_OK;
  }
  if (timeout <= 0) {
    if (!fMutex.try_lock())
      return B_WOULD_BLOCK;
  } else if (!fMutex.try_lock_for(std::chrono::microseconds(timeout))) {
    return B_TIMED_OUT;
  }
  fOwner = std::this_thread::get_id();
  fCount++;
  return B_OK;
}

// Unlocking a lock that the calling thread does not hold does nothing.
void BLocker::Unlock() {
  if (!IsLocked())
    return;
  if (--fCount == 0)
    fOwner = std::thread::id();
  fMutex.unlock();
}

bool BLocker::IsLocked() const {
  return fOwner.load() == std::this_thread::get_id();
}

int32 BLocker::CountLocks() const {
  return fCount.load();
}
