/*
 * Checks the lock's owner and count, its exclusion of other threads, and BAutolock under
 * contention. The exclusion test joins each helper thread at once, so the results it writes
 * through references can be read without a lock of their own.
 */
#include "platform/kit/Locker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/kit/Autolock.h"
#include "platform/kernel/OS.h"

// These tests take the recursive lock again and take it on other threads,
// which the thread-safety analysis does not follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

TEST(LockerTest, IsRecursiveForItsOwner) {
  BLocker locker("node manager");
  EXPECT_STREQ(locker.Name(), "node manager");
  EXPECT_FALSE(locker.IsLocked());
  ASSERT_TRUE(locker.Lock());
  ASSERT_TRUE(locker.Lock());
  // A timeout of 0 only tries, yet it succeeds for the thread that already holds the lock and
  // raises the count to 3.
  EXPECT_EQ(locker.LockWithTimeout(0), B_OK);
  EXPECT_EQ(locker.CountLocks(), 3);
  EXPECT_TRUE(locker.IsLocked());
  locker.Unlock();
  locker.Unlock();
  EXPECT_TRUE(locker.IsLocked());
  locker.Unlock();
  EXPECT_FALSE(locker.IsLocked());
  EXPECT_EQ(locker.CountLocks(), 0);
  // Unlocking a lock not held is ignored.
  locker.Unlock();
  EXPECT_EQ(locker.CountLocks(), 0);
}

TEST(LockerTest, ExcludesOtherThreadsUntilFullyUnlocked) {
  BLocker locker("exclusion");
  locker.Lock();
  locker.Lock();
  bool lockedThere = true;
  status_t tried = B_OK;
  status_t timed = B_OK;
  std::thread([&] {
    lockedThere = locker.IsLocked();
    tried = locker.LockWithTimeout(0);
    timed = locker.LockWithTimeout(20000);
  }).join();
  EXPECT_FALSE(lockedThere);
  EXPECT_EQ(tried, B_WOULD_BLOCK);
  EXPECT_EQ(timed, B_TIMED_OUT);

  // The count goes from 2 to 1, so the lock is still held and the next try must fail.
  locker.Unlock();
  std::thread([&] { tried = locker.LockWithTimeout(0); }).join();
  EXPECT_EQ(tried, B_WOULD_BLOCK);

  locker.Unlock();
  std::thread([&] {
    tried = locker.LockWithTimeout(B_INFINITE_TIMEOUT);
    lockedThere = locker.IsLocked();
    // Must run on the thread that took the lock: from any other thread Unlock() does nothing, and
    // the lock would stay held.
    locker.Unlock();
  }).join();
  EXPECT_EQ(tried, B_OK);
  EXPECT_TRUE(lockedThere);
  EXPECT_FALSE(locker.IsLocked());
}

TEST(LockerTest, AutolockSerialisesThreads) {
  BLocker locker("counter");
  int64 counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; round++) {
        BAutolock lock(locker);
        ASSERT_TRUE(lock.IsLocked());
        BAutolock again(&locker);
        // The read and the write are separate steps, so two threads inside together could lose an
        // update and leave the total below 4 * 20000 = 80000.
        int64 seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_FALSE(locker.IsLocked());
}

}  // namespace
