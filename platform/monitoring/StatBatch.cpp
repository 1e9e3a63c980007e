#include "platform/monitoring/StatBatch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <new>
#include <thread>

#include "platform/base/Mutex.h"
#include "platform/base/MutexLock.h"
#include "platform/base/Seams.h"
#include "platform/base/ThreadAnnotations.h"

namespace platform {

struct StatBatch::Record {
  const char* name = nullptr;
  full_stat st;
  int error = 0;
  // Set, with release, once st and error hold the record.
  std::atomic<bool> read{false};
};

// The process's helper threads and the batches offered to them, oldest
// first. Started on the first batch large enough to be helped, and never
// ended: they sleep while no batch is offered.
class StatHelpers {
 public:
  static StatHelpers* Default() {
    static StatHelpers* sHelpers = new StatHelpers;
    return sHelpers;
  }

  size_t Count() const { return fCount; }

  // REQUIRES: the batch is not offered.
  void Offer(StatBatch* batch) {
    {
      MutexLock guard(fLock);
      fOffered.push_back(batch);
      _IsOffered(batch) = true;
    }
    fWake.notify_all();
  }

  // Takes the batch back: no helper joins it from now on.
  void Withdraw(StatBatch* batch) {
    MutexLock guard(fLock);
    _Remove(batch);
  }

 private:
  // At most this many, and one core left to the batch's owner.
  static constexpr size_t kMaximumHelpers = 3;

  StatHelpers() {
    size_t cores = std::thread::hardware_concurrency();
    size_t wanted = std::min(kMaximumHelpers, cores > 1 ? cores - 1 : 0);
    for (size_t i = 0; i < wanted; i++) {
      try {
        std::thread(&StatHelpers::_Run, this).detach();
      } catch (...) {
        break;
      }
      fCount++;
    }
  }

  // A batch's fOffered, which its header cannot mark as guarded by this
  // lock: the lock is not declared there.
  bool& _IsOffered(StatBatch* batch) REQUIRES(fLock) {
    return batch->fOffered;
  }

  void _Remove(StatBatch* batch) REQUIRES(fLock) {
    if (!_IsOffered(batch))
      return;
    fOffered.erase(std::find(fOffered.begin(), fOffered.end(), batch));
    _IsOffered(batch) = false;
  }

  void _Run() {
    ::pthread_setname_np(::pthread_self(), "record reader");
    MutexLock lock(fLock);
    for (;;) {
      lock.Wait(fWake, [&]() REQUIRES(fLock) { return !fOffered.empty(); });
      StatBatch* batch = fOffered.front();
      if (batch->fNext.load(std::memory_order_relaxed) >= batch->fCount) {
        _Remove(batch);
        continue;
      }
      // Joined under the lock, while offered: End() withdraws the batch
      // under it and then waits for the helpers that joined before.
      batch->fHelping.fetch_add(1, std::memory_order_relaxed);
      lock.Unlock();
      batch->_Help();
      lock.Lock();
      _Remove(batch);
      // The last touch of the batch: its owner may end it at once.
      batch->fHelping.fetch_sub(1, std::memory_order_release);
    }
  }

  Mutex fLock;
  std::condition_variable fWake;
  std::deque<StatBatch*> fOffered GUARDED_BY(fLock);
  size_t fCount = 0;
};

StatBatch::StatBatch() = default;

StatBatch::~StatBatch() {
  End();
}

size_t StatBatch::HelperCount() {
  return StatHelpers::Default()->Count();
}

bool StatBatch::Begin(int directory, const char* const* names, size_t count) {
  End();
  if (count > fCapacity) {
    Record* records = new (std::nothrow) Record[count];
    if (records == nullptr)
      return false;
    fRecords.reset(records);
    fCapacity = count;
  }
  for (size_t i = 0; i < count; i++) {
    fRecords[i].name = names[i];
    fRecords[i].read.store(false, std::memory_order_relaxed);
  }
  fDirectory = directory;
  fCount = count;
  fNext.store(0, std::memory_order_relaxed);
  if (count >= kHelpedMinimum && StatHelpers::Default()->Count() > 0)
    StatHelpers::Default()->Offer(this);
  return true;
}

int StatBatch::Take(size_t index, full_stat* st) {
  Record& record = fRecords[index];
  for (int spins = 0; !record.read.load(std::memory_order_acquire);) {
    // Every record before `index` was read, so fNext is past them: a
    // claim made here is of `index` or of one after it.
    size_t next = fNext.load(std::memory_order_relaxed);
    if (next <= index) {
      next = fNext.fetch_add(1, std::memory_order_relaxed);
      if (next < fCount)
        _Read(next);
      continue;
    }
    // A helper is reading it: about one statx.
    if (++spins % 64 == 0)
      ::sched_yield();
  }
  status_t status;
  if (should_fail(Call::kLstat, &status)) {
    errno = status;
    return -1;
  }
  if (record.error != 0) {
    errno = record.error;
    return -1;
  }
  *st = record.st;
  return 0;
}

void StatBatch::End() {
  if (fCount == 0)
    return;
  fNext.store(fCount, std::memory_order_relaxed);
  StatHelpers::Default()->Withdraw(this);
  // A helper that joined is at most one record from leaving.
  while (fHelping.load(std::memory_order_acquire) > 0)
    ::sched_yield();
  fCount = 0;
}

void StatBatch::_Help() {
  for (;;) {
    size_t next = fNext.fetch_add(1, std::memory_order_relaxed);
    if (next >= fCount)
      return;
    _Read(next);
  }
}

void StatBatch::_Read(size_t index) {
  Record& record = fRecords[index];
  record.error =
      read_record_at(fDirectory, record.name, &record.st) == 0 ? 0 : errno;
  record.read.store(true, std::memory_order_release);
}

}  // namespace platform
