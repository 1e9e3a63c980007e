// Internal to the platform layer: how much of the node monitoring's work is
// on its way, for processes that read the listener's results elsewhere (the
// server's clients, in the stat table it shares) and must know whether an
// event queued before they looked has reached them.
//
// The work is counted in units, each begun once and finished once: a batch
// (from just before it reads the kernel's queue until its messages are
// made), each message made (until its listener has handled it, or it is
// dropped), and the translator's holding of events (a rename's half waiting
// for its pair). A unit's end is counted after its begin, and a batch's
// messages are begun before the batch ends. So when the finished count
// equals the begun count, nothing is on its way: every event read from the
// kernel has been handled.
#ifndef PLATFORM_MONITORING_MONITORING_PROGRESS_H
#define PLATFORM_MONITORING_MONITORING_PROGRESS_H

#include <condition_variable>
#include <mutex>

#include "platform/base/SupportDefs.h"

namespace platform {

class MonitoringProgress {
 public:
  // Where the counts are published: two 8-byte words, begun then finished,
  // stored with sequentially consistent atomic stores. Readers load the
  // finished word first, then the begun word; equal values mean that
  // nothing was on its way when they loaded the first.
  static constexpr int kBegunWord = 0;
  static constexpr int kFinishedWord = 1;

  // Counts `begun` new units, then `finished` ones. A finished count never
  // passes the begun one (messages made elsewhere than the platform and
  // handled by its listener are not its units).
  void Update(uint64 begun, uint64 finished);
  void Begin(uint64 units) { Update(units, 0); }
  void Finish(uint64 units) { Update(0, units); }

  // From now on the counts are also stored in `words`; the words published
  // before show one unit begun and never finished, so that their readers
  // see something on its way for good. nullptr publishes nowhere.
  void Publish(uint64* words);
  // Publishes nowhere when `words` are those published now.
  void Withdraw(const uint64* words);

  void Counts(uint64* begun, uint64* finished);

  // Waits until fewer than `most` units are on their way, `timeout`
  // (microseconds) at most; whether they are.
  bool WaitFewerOnTheirWay(uint64 most, bigtime_t timeout);

 private:
  void _Store(uint64 begun, uint64 finished);

  std::mutex fLock;  // a leaf: taken under any lock, holding no other
  uint64 fBegun = 0;
  uint64 fFinished = 0;
  uint64* fWords = nullptr;
  std::condition_variable fFinishedMore;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_MONITORING_PROGRESS_H
