#ifndef PLATFORM_KIT_AUTOLOCK_H
#define PLATFORM_KIT_AUTOLOCK_H

#include "platform/kit/Locker.h"

class BLooper;

// Locks for the scope; unlocks at its end if the lock succeeded.
class SCOPED_CAPABILITY BAutolock {
 public:
  explicit BAutolock(BLocker* locker) ACQUIRE(locker)
      : fLocker(locker), fLocked(locker->Lock()) {}
  explicit BAutolock(BLocker& locker) ACQUIRE(locker)
      : BAutolock(&locker) {}
  ~BAutolock() RELEASE() {
    if (fLocked)
      fLocker->Unlock();
  }
  BAutolock(const BAutolock&) = delete;
  BAutolock& operator=(const BAutolock&) = delete;

  bool IsLocked() const { return fLocked; }

 private:
  BLocker* fLocker;
  bool fLocked;
};

#endif  // PLATFORM_KIT_AUTOLOCK_H
