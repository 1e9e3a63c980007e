#ifndef MANAGER_REREAD_SCHEDULE_H
#define MANAGER_REREAD_SCHEDULE_H

#include "platform/base/SupportDefs.h"

// When the monitoring processor reads cached records again in the
// background, and how much of the walk it reads at a time. It holds no
// lock and reads no clock: the processor gives it the time and whether a
// request is being served, and asks it.
//
// The files with one link are watched through their directory's watch,
// which the kernel does not tell of a link made in another directory, nor
// of changes made through it. The processor therefore reads these records
// again: a batch of kRereadBatch every kRereadInterval (microseconds),
// between notifications and whether or not any come. A changed record is
// taken as a question for it would take it. So a record stale that way
// lasts at most one walk over the node table: about
// (cached nodes) / (kRereadBatch / kRereadInterval) seconds, 20 s for
// 100,000 files; a node moved in the table during a walk waits for the
// next one.
//
// A batch is read in slices of kRereadSlice, each under the node manager's
// lock. While the request thread serves a request, a batch stops after the
// slice it is reading, and the next batch comes after an eighth of the
// interval (the share of the interval a slice has): a request waits for one
// slice at most, and the walk keeps its pace. A batch also ends, and the
// next comes a whole interval later, when the walk reaches the end of the
// table.
class RereadSchedule {
 public:
  // `interval` takes the place of kRereadInterval; positive. The first
  // batch is due one interval after `now`.
  RereadSchedule(bigtime_t interval, bigtime_t now);

  static constexpr int32 kRereadBatch = 256;
  static constexpr bigtime_t kRereadInterval = 50000;
  static constexpr int32 kRereadSlice = 32;

  bigtime_t Interval() const { return fInterval; }
  // When the next batch is due; a batch under way is not yet ended.
  bigtime_t NextBatch() const { return fNextBatch; }
  // How long from `now` until the next batch is due; 0 once it is due.
  bigtime_t TimeUntilBatch(bigtime_t now) const;

  // Counts a slice of the batch under way, read whole (`walkEnded` false)
  // or up to the end of the table. `serving` is whether a request is being
  // served now, at `now`. True when the batch reads another slice at once;
  // false when it has ended, and NextBatch() tells when the next is due.
  bool SliceRead(bool walkEnded, bool serving, bigtime_t now);

 private:
  static constexpr int32 kSlicesInBatch = kRereadBatch / kRereadSlice;
  static_assert(kRereadBatch % kRereadSlice == 0,
                "a batch is a whole number of slices");

  void _EndBatch(bigtime_t now, bigtime_t delay);

  bigtime_t fInterval;
  bigtime_t fNextBatch;
  // Slices read of the batch under way.
  int32 fSlices = 0;
};

#endif  // MANAGER_REREAD_SCHEDULE_H
