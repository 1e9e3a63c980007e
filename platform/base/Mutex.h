// A std::mutex the thread-safety analysis knows as a lock: the standard
// library's own is not marked. Not recursive. Held for a scope, and waited
// on with a condition variable, through a MutexLock.
#ifndef PLATFORM_BASE_MUTEX_H
#define PLATFORM_BASE_MUTEX_H

#include <mutex>

#include "platform/base/ThreadAnnotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { fMutex.lock(); }
  void Unlock() RELEASE() { fMutex.unlock(); }
  // Tells the analysis that the calling thread holds the lock, where it
  // cannot see it taken (code called back under the caller's hold). Checks
  // nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;

  std::mutex fMutex;
};

}  // namespace platform

#endif  // PLATFORM_BASE_MUTEX_H
