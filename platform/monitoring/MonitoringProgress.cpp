#include "platform/monitoring/MonitoringProgress.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace platform {

namespace {

void store(uint64* word, uint64 value) {
  std::atomic_ref<uint64>(*word).store(value, std::memory_order_seq_cst);
}

}  // namespace

// The begun word is stored first: a reader that loads the finished word,
// then the begun word, never sees more finished than begun. Every store is
// made under the lock, so the words move in the order the counts do; a
// sequentially consistent store is also a full barrier on the machine, so
// a batch's begin is visible before its read of the kernel's queue.
void MonitoringProgress::_Store(uint64 begun, uint64 finished) {
  if (fWords == nullptr)
    return;
  store(fWords + kBegunWord, begun);
  store(fWords + kFinishedWord, finished);
}

void MonitoringProgress::Update(uint64 begun, uint64 finished) {
  if (begun == 0 && finished == 0)
    return;
  std::lock_guard<std::mutex> guard(fLock);
  fBegun += begun;
  fFinished = std::min(fFinished + finished, fBegun);
  _Store(fBegun, fFinished);
  if (finished != 0)
    fFinishedMore.notify_all();
}

bool MonitoringProgress::WaitFewerOnTheirWay(uint64 most, bigtime_t timeout) {
  std::unique_lock<std::mutex> guard(fLock);
  return fFinishedMore.wait_for(guard, std::chrono::microseconds(timeout),
                                [&] { return fBegun - fFinished < most; });
}

void MonitoringProgress::Publish(uint64* words) {
  std::lock_guard<std::mutex> guard(fLock);
  if (fWords == words)
    return;
  _Store(fBegun + 1, fFinished);
  fWords = words;
  _Store(fBegun, fFinished);
}

void MonitoringProgress::Withdraw(const uint64* words) {
  std::lock_guard<std::mutex> guard(fLock);
  if (fWords != words || words == nullptr)
    return;
  _Store(fBegun + 1, fFinished);
  fWords = nullptr;
}

void MonitoringProgress::Counts(uint64* begun, uint64* finished) {
  std::lock_guard<std::mutex> guard(fLock);
  *begun = fBegun;
  *finished = fFinished;
}

}  // namespace platform
