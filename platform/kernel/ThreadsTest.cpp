/*
 * Exercises the thread and semaphore calls with real threads, then their injected failures and the
 * clock. Probes and gate semaphores live on a test's stack and are passed to threads by pointer,
 * so a test must see its thread end before it returns. Where another thread's progress matters,
 * the tests poll for a visible state, such as a negative semaphore count or a vanished name,
 * before they take the next step. Tests that inject failures or count calls use a fixture that
 * resets that shared state around them.
 */
#include <gtest/gtest.h>

#include "testsupport/Polling.h"
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/OS.h"
#include "platform/base/Seams.h"

namespace {

using platform::Call;

using testsupport::eventually;
using testsupport::kPatience;
using testsupport::stays_false;

// The counts are reset before a test because other tests in the process make the same calls, and
// exact call_count() checks would include them. Failures a test injected but did not use up are
// cleared afterwards, so that they do not strike a later test.
class SeamTest : public testing::Test {
 protected:
  void SetUp() override { platform::reset_call_counts(); }
  void TearDown() override {
    platform::clear_failures();
    platform::reset_call_counts();
  }
};

// --- Threads -------------------------------------------------------------

struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<thread_id> self{0};
  // Not atomic: the test reads it only after wait_for_thread() has returned, when the thread has
  // finished writing.
  std::string hostName;
  int32 exitValue = 0;
};

int32 probe_thread(void* data) {
  Probe* probe = static_cast<Probe*>(data);
  // Holds the 15 bytes and terminator that Linux allows a thread name.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  probe->hostName = name;
  probe->self = find_thread(nullptr);
  probe->ran = true;
  return probe->exitValue;
}

TEST(ThreadsTest, SpawnedThreadRunsOnlyAfterResume) {
  Probe probe;
  probe.exitValue = 42;
  thread_id thread = spawn_thread(probe_thread, "probe", B_NORMAL_PRIORITY,
                                  &probe);
  ASSERT_GT(thread, 0);
  // The thread already exists as a pthread here, but its trampoline waits until the record leaves
  // kSuspended.
  EXPECT_TRUE(stays_false([&] { return probe.ran.load(); }));

  ASSERT_EQ(resume_thread(thread), B_OK);
  status_t exitValue = B_ERROR;
  ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
  EXPECT_TRUE(probe.ran);
  EXPECT_EQ(exitValue, 42);
  // The trampoline stores the record's id as the thread's own before it runs the function, so both
  // sides see one id.
  EXPECT_EQ(probe.self, thread);
  // The record is gone once waited for.
  EXPECT_EQ(wait_for_thread(thread, &exitValue), B_BAD_THREAD_ID);
  EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_ID);
}

TEST(ThreadsTest, WaitResumesAThreadNeverResumed) {
  Probe probe;
  probe.exitValue = -7;
  thread_id thread = spawn_thread(probe_thread, "never resumed",
                                  B_LOW_PRIORITY, &probe);
  ASSERT_GT(thread, 0);
  status_t exitValue = B_OK;
  // The wait itself moves the record from kSuspended to kRunning; without that it would block
  // forever. The exit value travels apart from the returned status, so -7 is not mistaken for a
  // failed wait.
  ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
  EXPECT_TRUE(probe.ran);
  EXPECT_EQ(exitValue, -7);
}

TEST(ThreadsTest, ResumeAndWaitRejectBadIds) {
  Probe probe;
  thread_id thread = spawn_thread(probe_thread, "twice", B_NORMAL_PRIORITY,
                                  &probe);
  ASSERT_GT(thread, 0);
  EXPECT_EQ(resume_thread(thread), B_OK);
  // The outcome does not depend on timing: whether the thread still runs or has ended, its state
  // is not kSuspended, and its record stays until the wait below.
  EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_STATE);
  EXPECT_EQ(wait_for_thread(thread, nullptr), B_OK);

  // Includes the error a failed spawn returns, as a caller might pass it on unchecked, and the id
  // that was just waited for.
  const thread_id badIds[] = {-1, B_NO_MORE_THREADS, 0, thread, INT32_MAX};
  for (thread_id bad : badIds) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(resume_thread(bad), B_BAD_THREAD_ID);
    status_t exitValue = 123;
    EXPECT_EQ(wait_for_thread(bad, &exitValue), B_BAD_THREAD_ID);
    // The lookup fails before the exit value is stored, so the caller's variable keeps its 123.
    EXPECT_EQ(exitValue, 123);
  }
  EXPECT_EQ(spawn_thread(nullptr, "no function", B_NORMAL_PRIORITY, nullptr),
            B_BAD_VALUE);
}

TEST(ThreadsTest, NameIsCutForTheHostAndFoundInFull) {
  Probe probe;
  // This name has 25 characters, so the host gets "node monitoring", its first 15, while the
  // record that find_thread() searches keeps them all.
  const char* name = "node monitoring processor";
  thread_id thread = spawn_thread(probe_thread, name, B_NORMAL_PRIORITY,
                                  &probe);
  ASSERT_GT(thread, 0);
  EXPECT_EQ(find_thread(name), thread);
  EXPECT_EQ(find_thread("no such thread"), B_NAME_NOT_FOUND);
  ASSERT_EQ(resume_thread(thread), B_OK);
  ASSERT_EQ(wait_for_thread(thread, nullptr), B_OK);
  // The thread cannot have read its name too early: spawn_thread() sets it while holding the
  // table's lock, which the trampoline needs before it can run the probe.
  EXPECT_EQ(probe.hostName, std::string(name, 15));
  EXPECT_EQ(find_thread(name), B_NAME_NOT_FOUND);
}

TEST(ThreadsTest, ThreadsNotSpawnedHaveIdsOfTheirOwn) {
  thread_id mine = find_thread(nullptr);
  EXPECT_GT(mine, 0);
  EXPECT_EQ(find_thread(nullptr), mine);
  thread_id other = 0;
  // The join orders the write before the read below, so `other` needs no atomic.
  std::thread([&] { other = find_thread(nullptr); }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, mine);
  // An id given to a thread that was not spawned has no record, so the lookup fails before the
  // check for waiting on oneself is reached.
  EXPECT_EQ(wait_for_thread(mine, nullptr), B_BAD_THREAD_ID);
}

// Passes the refusal out as the thread's exit value, where the test can read it.
int32 wait_for_self(void* /*data*/) {
  return wait_for_thread(find_thread(nullptr), nullptr);
}

TEST(ThreadsTest, WaitingForItselfIsRefused) {
  thread_id thread = spawn_thread(wait_for_self, "self", B_NORMAL_PRIORITY,
                                  nullptr);
  ASSERT_GT(thread, 0);
  status_t exitValue = B_OK;
  ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
  EXPECT_EQ(exitValue, B_NOT_ALLOWED);
}

TEST(ThreadsTest, SeveralWaitersAllSeeTheExitValue) {
  sem_id gate = create_sem(0, "gate");
  ASSERT_GT(gate, 0);
  thread_id thread = spawn_thread(
      [](void* data) -> int32 {
        // Holds the thread back until the test has started its waiters, so that some can be
        // blocked when it ends.
        acquire_sem(*static_cast<sem_id*>(data));
        return 5;
      },
      "gated", B_NORMAL_PRIORITY, &gate);
  ASSERT_GT(thread, 0);
  ASSERT_EQ(resume_thread(thread), B_OK);
  std::vector<std::thread> waiters;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&] {
      status_t exitValue = 0;
      // A waiter that comes after the record was freed finds no thread.
      status_t status = wait_for_thread(thread, &exitValue);
      if (status == B_OK && exitValue == 5)
        seen++;
      else
        EXPECT_EQ(status, B_BAD_THREAD_ID);
    });
  }
  ASSERT_EQ(release_sem(gate), B_OK);
  for (std::thread& waiter : waiters)
    waiter.join();
  // Only one success is certain. The first waiter to claim the join erases the record; those that
  // had already found it still read 5 through their shared reference, and later ones get
  // B_BAD_THREAD_ID.
  EXPECT_GE(seen, 1);
  EXPECT_EQ(delete_sem(gate), B_OK);
}

TEST(ThreadsTest, DetachedThreadFreesItsRecordWhenItEnds) {
  sem_id gate = create_sem(0, "gate");
  ASSERT_GT(gate, 0);
  thread_id thread = spawn_thread(
      [](void* data) -> int32 {
        return acquire_sem(*static_cast<sem_id*>(data));
      },
      "detached", B_NORMAL_PRIORITY, &gate);
  ASSERT_GT(thread, 0);
  ASSERT_EQ(resume_thread(thread), B_OK);
  EXPECT_EQ(platform::detach_thread(thread), B_OK);
  // The gate is still closed, so the thread cannot have ended and erased its record; the second
  // call therefore finds it, already marked detached.
  EXPECT_EQ(platform::detach_thread(thread), B_BAD_THREAD_STATE);
  ASSERT_EQ(release_sem(gate), B_OK);
  // A detached thread's end is awaited by polling for its name, which disappears when the
  // trampoline erases the record.
  EXPECT_TRUE(eventually([&] { return find_thread("detached") < 0; }));
  EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);
  EXPECT_EQ(delete_sem(gate), B_OK);
}

TEST_F(SeamTest, SpawnFailureIsReturnedAsTheId) {
  platform::inject_failure(Call::kSpawnThread, B_NO_MORE_THREADS);
  Probe probe;
  thread_id thread = spawn_thread(probe_thread, "refused", B_NORMAL_PRIORITY,
                                  &probe);
  EXPECT_EQ(thread, B_NO_MORE_THREADS);
  // The injected failure returns before a record is made, so neither the id nor the name can be
  // found. The refused call still counts below.
  EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_ID);
  EXPECT_EQ(find_thread("refused"), B_NAME_NOT_FOUND);
  EXPECT_FALSE(probe.ran);
  EXPECT_EQ(platform::call_count(Call::kSpawnThread), 1);
}

// --- Semaphores ----------------------------------------------------------

TEST(SemaphoresTest, CountsAcquiresAndReleases) {
  sem_id sem = create_sem(2, "count");
  ASSERT_GT(sem, 0);
  int32 count = -1;
  ASSERT_EQ(get_sem_count(sem, &count), B_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(acquire_sem(sem), B_OK);
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_TIMEOUT, 0), B_OK);
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_TIMEOUT, 0), B_WOULD_BLOCK);
  // An acquire takes all its units or none. The count is 0 here and becomes 3; asking for 4 fails
  // and leaves 3, and asking for 3 brings it back to 0.
  EXPECT_EQ(release_sem_etc(sem, 3, 0), B_OK);
  EXPECT_EQ(acquire_sem_etc(sem, 4, B_TIMEOUT, 0), B_WOULD_BLOCK);
  EXPECT_EQ(acquire_sem_etc(sem, 3, B_TIMEOUT, 0), B_OK);
  ASSERT_EQ(get_sem_count(sem, &count), B_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(acquire_sem_etc(sem, 0, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(release_sem_etc(sem, 0, 0), B_BAD_VALUE);
  EXPECT_EQ(create_sem(-1, "negative"), B_BAD_VALUE);
  EXPECT_EQ(delete_sem(sem), B_OK);
}

TEST(SemaphoresTest, TimeoutEndsTheWait) {
  sem_id sem = create_sem(0, "timeout");
  ASSERT_GT(sem, 0);
  bigtime_t start = system_time();
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 30000), B_TIMED_OUT);
  EXPECT_GE(system_time() - start, 30000);
  int32 count = -1;
  ASSERT_EQ(get_sem_count(sem, &count), B_OK);
  // Shows that the waiter that timed out was taken off the waiter count; otherwise this would read
  // -1.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(delete_sem(sem), B_OK);
}

TEST(SemaphoresTest, ReleaseWakesABlockedWaiter) {
  sem_id sem = create_sem(0, "wake");
  ASSERT_GT(sem, 0);
  std::atomic<int> acquired{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; i++) {
      if (acquire_sem(sem) == B_OK)
        acquired++;
    }
  });
  for (int i = 1; i <= 3; i++) {
    int32 count = 0;
    // The waiter is counted while it blocks.
    ASSERT_TRUE(eventually([&] {
      // With no units free, get_sem_count() reports minus the number of waiters, so -1 means that
      // the thread has entered its wait and the release below has someone to wake.
      return get_sem_count(sem, &count) == B_OK && count == -1;
    }));
    EXPECT_EQ(acquired, i - 1);
    ASSERT_EQ(release_sem(sem), B_OK);
    ASSERT_TRUE(eventually([&] { return acquired == i; }));
  }
  waiter.join();
  EXPECT_EQ(delete_sem(sem), B_OK);
}

TEST(SemaphoresTest, DeletionWakesEveryWaiterWithAnError) {
  sem_id sem = create_sem(0, "deleted");
  ASSERT_GT(sem, 0);
  constexpr int kWaiters = 6;
  std::vector<status_t> results(kWaiters, B_OK);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&, i] {
      // Even waiters wait without limit and odd ones for up to 60 seconds, which covers both wait
      // branches. Each thread writes only its own element, and the results are read after the
      // joins.
      results[i] = i % 2 == 0 ? acquire_sem(sem)
                              : acquire_sem_etc(sem, 1, B_TIMEOUT,
                                                60 * 1000000LL);
    });
  }
  int32 count = 0;
  // Deleting before all six are counted would let a late one fail at the lookup instead of being
  // woken.
  ASSERT_TRUE(eventually([&] {
    return get_sem_count(sem, &count) == B_OK && count == -kWaiters;
  }));
  EXPECT_EQ(delete_sem(sem), B_OK);
  for (std::thread& waiter : waiters)
    waiter.join();
  // Deletion satisfies the wait's condition, so the timed waiters also report B_BAD_SEM_ID rather
  // than B_TIMED_OUT.
  for (status_t result : results)
    EXPECT_EQ(result, B_BAD_SEM_ID);

  EXPECT_EQ(delete_sem(sem), B_BAD_SEM_ID);
  EXPECT_EQ(acquire_sem(sem), B_BAD_SEM_ID);
  EXPECT_EQ(release_sem(sem), B_BAD_SEM_ID);
  EXPECT_EQ(get_sem_count(sem, &count), B_BAD_SEM_ID);
  EXPECT_EQ(acquire_sem(-1), B_BAD_SEM_ID);
}

TEST(SemaphoresTest, DeletionRacingWithWaitersIsSafe) {
  for (int round = 0; round < 50; round++) {
    sem_id sem = create_sem(0, "race");
    ASSERT_GT(sem, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
      waiters.emplace_back([sem] { acquire_sem(sem); });
    // One unit serves at most one of the three waiters. The others end only through the deletion,
    // whether they are blocked by then or arrive later, so a lost wakeup would hang the joins.
    // Their results vary with timing and are ignored.
    release_sem(sem);
    EXPECT_EQ(delete_sem(sem), B_OK);
    for (std::thread& waiter : waiters)
      waiter.join();
  }
}

TEST_F(SeamTest, InjectedFailuresModelSignalsAndExhaustion) {
  platform::inject_failure(Call::kCreateSem, B_NO_MORE_SEMS);
  EXPECT_EQ(create_sem(0, "refused"), B_NO_MORE_SEMS);

  sem_id sem = create_sem(1, "interrupted");
  ASSERT_GT(sem, 0);
  // Fails the next two acquires; the third goes through.
  platform::inject_failure(Call::kAcquireSem, B_INTERRUPTED, 2);
  EXPECT_EQ(acquire_sem(sem), B_INTERRUPTED);
  EXPECT_EQ(acquire_sem_etc(sem, 1, B_TIMEOUT, 0), B_INTERRUPTED);
  int32 count = 0;
  ASSERT_EQ(get_sem_count(sem, &count), B_OK);
  // An injected interruption returns before any unit is taken, so the initial 1 is still there.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(acquire_sem(sem), B_OK);
  // acquire_sem() forwards to acquire_sem_etc(), where the seam is consulted once, so three
  // acquires count as three.
  EXPECT_EQ(platform::call_count(Call::kAcquireSem), 3);
  EXPECT_EQ(delete_sem(sem), B_OK);
}

TEST(SystemTimeTest, IsMonotonicInMicroseconds) {
  bigtime_t first = system_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bigtime_t second = system_time();
  // sleep_for() may oversleep but not return early, so 5 ms must show as at least 5000 units; the
  // upper bound is wide to allow for a busy machine.
  EXPECT_GE(second - first, 5000);
  EXPECT_LT(second - first, 20 * 1000000LL);
}

}  // namespace
