/*
 * Sets a MutexLock held by the test's thread against a setter thread that needs the same lock. The
 * setter can store its value only while the test sleeps in a wait or has unlocked, so seeing the
 * value shows that the lock was let go and taken back.
 */
#include "platform/base/MutexLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"

namespace platform {
namespace {

struct Shared {
  Mutex lock;
  std::condition_variable changed;
  int value GUARDED_BY(lock) = 0;

  void Set(int to) {
    MutexLock guard(lock);
    value = to;
    changed.notify_all();
  }
};

TEST(MutexLockTest, WaitReturnsOnceAnotherThreadMadeThePredicateTrue) {
  Shared shared;
  std::thread setter([&] { shared.Set(1); });
  {
    MutexLock guard(shared.lock);
    guard.Wait(shared.changed,
               [&]() REQUIRES(shared.lock) { return shared.value == 1; });
    EXPECT_EQ(shared.value, 1);
  }
  setter.join();
}

TEST(MutexLockTest, WaitForTellsWhetherThePredicateHeldInTime) {
  Shared shared;
  MutexLock guard(shared.lock);
  // No setter exists yet, so the predicate stays false until the 20 ms run out.
  EXPECT_FALSE(guard.WaitFor(shared.changed, std::chrono::milliseconds(20),
                             [&]() REQUIRES(shared.lock) {
                               return shared.value == 1;
                             }));
  // The wait lets go of the lock: the setter, blocked on it, gets in.
  std::thread setter([&] { shared.Set(1); });
  EXPECT_TRUE(guard.WaitFor(shared.changed, std::chrono::seconds(30),
                            [&]() REQUIRES(shared.lock) {
                              return shared.value == 1;
                            }));
  // Were the wait to time out with the setter still blocked on the lock, joining it with the lock
  // held would never return.
  guard.Unlock();
  setter.join();
}

TEST(MutexLockTest, UnlockLetsAnotherThreadTakeTheLockAndLockTakesItBack) {
  Shared shared;
  MutexLock guard(shared.lock);
  guard.Unlock();
  std::thread setter([&] { shared.Set(2); });
  setter.join();
  guard.Lock();
  EXPECT_EQ(shared.value, 2);
}

}  // namespace
}  // namespace platform
