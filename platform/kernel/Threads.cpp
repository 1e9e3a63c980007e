// Threads and semaphores on pthreads.
//
// A spawned thread is a pthread that waits at its own start gate until
// resume_thread(). Its record lives in a process-wide table until somebody
// has waited for it (or, for a detached thread, until it ends).
//
// Semaphores are process-local: a count, a mutex and a condition variable.
// A waiter holds a shared reference on the semaphore's record, so a
// delete_sem() that races with a waiter still on its way out frees nothing
// that the waiter touches.
//
// Signals: a host signal does not end a wait on a condition variable, so
// acquire_sem() never sees one. B_INTERRUPTED is produced only by the
// Call::kAcquireSem seam, which is how tests model a signal arriving during
// the wait.

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/kernel/OS.h"
#include "platform/base/Mutex.h"
#include "platform/base/MutexLock.h"
#include "platform/base/Seams.h"
#include "platform/base/ThreadAnnotations.h"

namespace {

// Linux limits a thread name to 15 bytes and a terminator.
constexpr size_t kMaxHostThreadName = 15;

// The process-wide records of one kind of object, by positive id. A caller
// keeps a record it found after letting go of the lock: the shared
// reference keeps it alive while it is erased from the table.
template <typename Record>
struct RecordTable {
  platform::Mutex lock;
  std::unordered_map<int32, std::shared_ptr<Record>> records GUARDED_BY(lock);
  int32 lastId GUARDED_BY(lock) = 0;

  // The record of `id`, or nullptr. Takes the lock.
  std::shared_ptr<Record> Find(int32 id) {
    platform::MutexLock guard(lock);
    auto found = records.find(id);
    return found == records.end() ? nullptr : found->second;
  }

  // The next id in use by no record, wrapping past INT32_MAX.
  int32 NextFreeId() REQUIRES(lock) {
    do {
      lastId = lastId == INT32_MAX ? 1 : lastId + 1;
    } while (records.count(lastId) != 0);
    return lastId;
  }
};

// --- Threads -------------------------------------------------------------

enum class ThreadState { kSuspended, kRunning, kEnded };

struct ThreadRecord {
  thread_id id = -1;
  std::string name;
  int32 priority = B_NORMAL_PRIORITY;
  thread_func function = nullptr;
  void* data = nullptr;
  pthread_t handle{};

  // Guarded by the table's lock, which a record cannot name for the
  // analysis: the table is declared below it.
  ThreadState state = ThreadState::kSuspended;
  status_t exitValue = B_OK;
  bool joinClaimed = false;  // one waiter joins the pthread and frees the id
  bool detached = false;     // nobody will wait: the thread frees itself
};

struct ThreadTable : RecordTable<ThreadRecord> {
  // Signalled, under the lock, when a thread leaves the suspended state or
  // ends.
  std::condition_variable stateChanged;
};

// Never destroyed: spawned threads may still end while static destructors
// run at process exit.
ThreadTable& thread_table() {
  static ThreadTable* table = new ThreadTable;
  return *table;
}

// The id of the calling thread; 0 until it is spawned or first asks.
thread_local thread_id sCurrentThread = 0;

void* thread_trampoline(void* argument) {
  std::shared_ptr<ThreadRecord> record;
  {
    std::unique_ptr<std::shared_ptr<ThreadRecord>> handedOver(
        static_cast<std::shared_ptr<ThreadRecord>*>(argument));
    record = std::move(*handedOver);
  }
  sCurrentThread = record->id;

  ThreadTable& table = thread_table();
  {
    platform::MutexLock guard(table.lock);
    guard.Wait(table.stateChanged,
               [&] { return record->state != ThreadState::kSuspended; });
  }

  status_t exitValue = record->function(record->data);

  platform::MutexLock guard(table.lock);
  record->exitValue = exitValue;
  record->state = ThreadState::kEnded;
  if (record->detached && !record->joinClaimed) {
    table.records.erase(record->id);
    pthread_detach(pthread_self());
  }
  table.stateChanged.notify_all();
  return nullptr;
}

// --- Semaphores ----------------------------------------------------------

struct Semaphore {
  std::string name;
  platform::Mutex lock;
  std::condition_variable changed;
  int32 count GUARDED_BY(lock) = 0;
  int32 waiters GUARDED_BY(lock) = 0;
  bool deleted GUARDED_BY(lock) = false;
};

using SemaphoreTable = RecordTable<Semaphore>;

// Never destroyed, like the thread table.
SemaphoreTable& semaphore_table() {
  static SemaphoreTable* table = new SemaphoreTable;
  return *table;
}

// Runs `operation` on the semaphore `sem` with its lock held, and returns
// what it returns; B_BAD_SEM_ID when the semaphore is unknown or deleted.
// An operation asserts that it holds the lock: a lambda's REQUIRES on its
// parameter is matched, at the call, against the lambda object instead.
template <typename Operation>
status_t with_live_semaphore(sem_id sem, Operation operation) {
  std::shared_ptr<Semaphore> semaphore = semaphore_table().Find(sem);
  if (semaphore == nullptr)
    return B_BAD_SEM_ID;
  platform::MutexLock guard(semaphore->lock);
  if (semaphore->deleted)
    return B_BAD_SEM_ID;
  return operation(*semaphore);
}

}  // namespace

// --- Threads -------------------------------------------------------------

thread_id spawn_thread(thread_func function, const char* name, int32 priority,
                       void* data) {
  status_t status;
  if (platform::should_fail(platform::Call::kSpawnThread, &status))
    return status;
  if (function == nullptr)
    return B_BAD_VALUE;

  auto record = std::make_shared<ThreadRecord>();
  record->name = name != nullptr ? name : "";
  record->priority = priority;
  record->function = function;
  record->data = data;

  ThreadTable& table = thread_table();
  platform::MutexLock guard(table.lock);
  record->id = table.NextFreeId();

  // The new thread owns one reference, handed over through the heap. It
  // blocks on the table's lock held here until the record is registered.
  auto* argument = new std::shared_ptr<ThreadRecord>(record);
  int error = pthread_create(&record->handle, nullptr, thread_trampoline,
                             argument);
  if (error != 0) {
    delete argument;
    return error == EAGAIN ? B_NO_MORE_THREADS
                           : platform::status_from_errno(error);
  }
  std::string hostName = record->name.substr(0, kMaxHostThreadName);
  pthread_setname_np(record->handle, hostName.c_str());
  table.records.emplace(record->id, record);
  return record->id;
}

status_t resume_thread(thread_id thread) {
  ThreadTable& table = thread_table();
  platform::MutexLock guard(table.lock);
  auto found = table.records.find(thread);
  if (found == table.records.end())
    return B_BAD_THREAD_ID;
  if (found->second->state != ThreadState::kSuspended)
    return B_BAD_THREAD_STATE;
  found->second->state = ThreadState::kRunning;
  table.stateChanged.notify_all();
  return B_OK;
}

// A thread that was never resumed is resumed first, so that the wait ends.
// Waiting for the calling thread itself would never end: B_NOT_ALLOWED.
// Once one wait has returned, the id is unknown (B_BAD_THREAD_ID).
status_t wait_for_thread(thread_id thread, status_t* exitValue) {
  std::shared_ptr<ThreadRecord> record = thread_table().Find(thread);
  if (record == nullptr)
    return B_BAD_THREAD_ID;
  if (record->id == sCurrentThread)
    return B_NOT_ALLOWED;

  ThreadTable& table = thread_table();
  bool joins = false;
  status_t value;
  {
    platform::MutexLock guard(table.lock);
    if (record->state == ThreadState::kSuspended) {
      record->state = ThreadState::kRunning;
      table.stateChanged.notify_all();
    }
    guard.Wait(table.stateChanged,
               [&] { return record->state == ThreadState::kEnded; });
    if (!record->joinClaimed && !record->detached) {
      record->joinClaimed = true;
      joins = true;
      table.records.erase(record->id);
    }
    value = record->exitValue;
  }
  if (joins)
    pthread_join(record->handle, nullptr);
  if (exitValue != nullptr)
    *exitValue = value;
  return B_OK;
}

thread_id find_thread(const char* name) {
  if (name == nullptr) {
    if (sCurrentThread == 0) {
      // A thread this layer did not spawn (the main thread, a host thread)
      // gets an id of its own that no spawned thread will ever be given.
      ThreadTable& table = thread_table();
      platform::MutexLock guard(table.lock);
      sCurrentThread = table.NextFreeId();
    }
    return sCurrentThread;
  }
  ThreadTable& table = thread_table();
  platform::MutexLock guard(table.lock);
  for (const auto& [id, record] : table.records) {
    if (record->name == name)
      return id;
  }
  return B_NAME_NOT_FOUND;
}

namespace platform {

status_t detach_thread(thread_id thread) {
  ThreadTable& table = thread_table();
  std::shared_ptr<ThreadRecord> ended;
  {
    platform::MutexLock guard(table.lock);
    auto found = table.records.find(thread);
    if (found == table.records.end() || found->second->joinClaimed)
      return B_BAD_THREAD_ID;
    if (found->second->detached)
      return B_BAD_THREAD_STATE;
    found->second->detached = true;
    if (found->second->state == ThreadState::kEnded) {
      ended = found->second;
      table.records.erase(found);
    }
  }
  if (ended != nullptr)
    pthread_join(ended->handle, nullptr);
  return B_OK;
}

}  // namespace platform

// --- Semaphores ----------------------------------------------------------

sem_id create_sem(int32 count, const char* name) {
  status_t status;
  if (platform::should_fail(platform::Call::kCreateSem, &status))
    return status;
  if (count < 0)
    return B_BAD_VALUE;

  auto semaphore = std::make_shared<Semaphore>();
  semaphore->name = name != nullptr ? name : "";
  {
    // Not shared yet: the lock is uncontended, and keeps the rule that
    // the count is touched only under it.
    platform::MutexLock guard(semaphore->lock);
    semaphore->count = count;
  }

  SemaphoreTable& table = semaphore_table();
  platform::MutexLock guard(table.lock);
  sem_id id = table.NextFreeId();
  table.records.emplace(id, std::move(semaphore));
  return id;
}

status_t delete_sem(sem_id sem) {
  std::shared_ptr<Semaphore> semaphore;
  {
    SemaphoreTable& table = semaphore_table();
    platform::MutexLock guard(table.lock);
    auto found = table.records.find(sem);
    if (found == table.records.end())
      return B_BAD_SEM_ID;
    semaphore = std::move(found->second);
    table.records.erase(found);
  }
  platform::MutexLock guard(semaphore->lock);
  semaphore->deleted = true;
  semaphore->changed.notify_all();
  return B_OK;
}

status_t acquire_sem(sem_id sem) {
  return acquire_sem_etc(sem, 1, 0, 0);
}

// With B_TIMEOUT, a timeout of 0 or less only tries (B_WOULD_BLOCK) and
// B_INFINITE_TIMEOUT (or any timeout of decades) waits without limit.
status_t acquire_sem_etc(sem_id sem, int32 count, uint32 flags,
                         bigtime_t timeout) {
  status_t status;
  if (platform::should_fail(platform::Call::kAcquireSem, &status))
    return status;
  if (count < 1)
    return B_BAD_VALUE;
  std::shared_ptr<Semaphore> semaphore = semaphore_table().Find(sem);
  if (semaphore == nullptr)
    return B_BAD_SEM_ID;

  bool timed = (flags & B_TIMEOUT) != 0 &&
               !platform::is_endless_timeout(timeout);
  auto available = [&]() REQUIRES(semaphore->lock) {
    return semaphore->deleted || semaphore->count >= count;
  };
  platform::MutexLock guard(semaphore->lock);
  if (timed && timeout <= 0) {
    if (!available())
      return B_WOULD_BLOCK;
  } else {
    semaphore->waiters++;
    bool acquired = true;
    if (!timed) {
      guard.Wait(semaphore->changed, available);
    } else {
      acquired = guard.WaitFor(semaphore->changed,
                               std::chrono::microseconds(timeout), available);
    }
    semaphore->waiters--;
    if (!acquired)
      return B_TIMED_OUT;
  }
  if (semaphore->deleted)
    return B_BAD_SEM_ID;
  semaphore->count -= count;
  return B_OK;
}

status_t release_sem(sem_id sem) {
  return release_sem_etc(sem, 1, 0);
}

status_t release_sem_etc(sem_id sem, int32 count, uint32 /*flags*/) {
  if (count < 1)
    return B_BAD_VALUE;
  return with_live_semaphore(sem, [&](Semaphore& semaphore) -> status_t {
    semaphore.lock.AssertHeld();
    if (semaphore.count > INT32_MAX - count)
      return B_BAD_VALUE;
    semaphore.count += count;
    semaphore.changed.notify_all();
    return B_OK;
  });
}

// The units available now or, when there are none, minus the number of
// threads waiting.
status_t get_sem_count(sem_id sem, int32* count) {
  if (count == nullptr)
    return B_BAD_VALUE;
  return with_live_semaphore(sem, [&](Semaphore& semaphore) -> status_t {
    semaphore.lock.AssertHeld();
    *count = semaphore.count > 0 ? semaphore.count : -semaphore.waiters;
    return B_OK;
  });
}

bigtime_t system_time() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bigtime_t system_time_coarse() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void platform::name_own_thread(const char* name) {
  std::string hostName = std::string(name).substr(0, kMaxHostThreadName);
  pthread_setname_np(pthread_self(), hostName.c_str());
}
