#ifndef PLATFORM_KIT_LOCKER_H
#define PLATFORM_KIT_LOCKER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/SupportDefs.h"
#include "platform/base/ThreadAnnotations.h"

// A recursive lock: the thread that holds it may lock it again and must
// unlock it as often.
//
// The thread-safety analysis knows no recursive lock: a function that
// takes it while holding it is flagged, as a function that needs it and
// takes it anyway would be. LockWithTimeout's status result is beyond the
// analysis: a caller that locks that way is not followed.
class CAPABILITY("mutex") BLocker {
 public:
  BLocker();
  explicit BLocker(const char* name);
  virtual ~BLocker();
  BLocker(const BLocker&) = delete;
  BLocker& operator=(const BLocker&) = delete;

  bool Lock() ACQUIRE();
  status_t LockWithTimeout(bigtime_t timeout);
  void Unlock() RELEASE();
  bool IsLocked() const;  // by the calling thread
  int32 CountLocks() const;
  const char* Name() const { return fName.c_str(); }

 private:
  std::string fName;
  std::recursive_timed_mutex fMutex;
  // Written only by the holder; read by any thread.
  std::atomic<std::thread::id> fOwner;
  std::atomic<int32> fCount;
};

#endif  // PLATFORM_KIT_LOCKER_H
