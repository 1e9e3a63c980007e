#ifndef MANAGER_REREAD_SCHEDULE_H
#define MANAGER_REREAD_SCHEDULE_H

#include "platform/base/SupportDefs.h"

// When the monitoring processor reads cached records again in the
// background, and how much it reads at a time. It holds no lock and reads
// no clock: the processor gives it the time and whether a request is being
// served, and asks it.
//
// The files with one link are watched through their directory's watch,
// which the kernel does not tell of a link made in another directory, nor
// of changes made through it. The processor therefore reads these records
// again, between notifications and whether or not any come, from two
// sources:
//
// - the recent ones, up to kRecentBatch a batch: the nodes the processor
//   heard of (created, moved, changed) within the last kRecentAge, kept in
//   the order heard, at most kRecentCapacity of them; each is read once a
//   pass over them;
// - the walk over the whole node table, kWalkBatch every kIdleInterval,
//   so that every record is read again at last.
//
// A batch that read recent nodes is followed by the next one after
// kRereadInterval (microseconds); one that read none, after kIdleInterval,
// with the walk's share of that longer time: an idle server wakes
// two or three times a second, since each wake-up costs more than the
// records it reads. So a record stale that way lasts at most one pass over
// the recent nodes, about (recent nodes) / (kRecentBatch / kRereadInterval)
// seconds and kIdleInterval more, when its node was heard of recently, and
// at most one walk, (cached nodes) / (kWalkBatch / kIdleInterval) seconds,
// in any case; a node moved in the table during a walk waits for the next
// one.
//
// A batch is read in slices of at most kRereadSlice, the recent ones first.
// While the request thread serves a request, a batch pauses after the slice
// it is reading, and goes on after an eighth of kRereadInterval: a request
// waits for one slice at most, and the pace stays the same. A batch ends
// when it has read its share of both sources, or all there was: the walk
// reached the end of the table, and every recent node was read in this
// pass.
class RereadSchedule {
 public:
  // `interval` takes the place of kRereadInterval, and kIdleFactor times
  // it of kIdleInterval; positive. The first batch is due one interval
  // after `now`.
  RereadSchedule(bigtime_t interval, bigtime_t now);

  static constexpr bigtime_t kRereadInterval = 50000;
  static constexpr int32 kIdleFactor = 8;
  static constexpr bigtime_t kIdleInterval = kIdleFactor * kRereadInterval;
  static constexpr int32 kRecentBatch = 256;
  static constexpr int32 kWalkBatch = 128;
  static constexpr int32 kRereadSlice = 32;
  static constexpr bigtime_t kRecentAge = 300000000;
  static constexpr int32 kRecentCapacity = 65536;

  bigtime_t Interval() const { return fInterval; }
  // When the next slice is due: that of a new batch, or of a paused one.
  bigtime_t NextBatch() const { return fNextBatch; }
  // How long from `now` until the next slice is due; 0 once it is due.
  bigtime_t TimeUntilBatch(bigtime_t now) const;

  // What the batch under way may still read of each source.
  int32 RecentRoom() const { return kRecentBatch - fRecentRead; }
  int32 WalkRoom() const { return fWalkShare - fWalkRead; }

  // What a slice read.
  struct Slice {
    int32 recent = 0;
    int32 walked = 0;
    // Every recent node was read in this pass (or there was none).
    bool recentPassed = false;
    // The walk reached the end of the table.
    bool walkEnded = false;
  };

  // Counts a slice of the batch under way. `serving` is whether a request
  // is being served now, at `now`. True when the batch reads another slice
  // at once; false when it has ended or paused, and NextBatch() tells when
  // the next slice is due.
  bool SliceRead(const Slice& slice, bool serving, bigtime_t now);

 private:
  static constexpr int32 kPausesInInterval = 8;
  static_assert(kWalkBatch % kIdleFactor == 0,
                "the walk keeps its pace after a short interval");

  bigtime_t fInterval;
  bigtime_t fNextBatch;
  // Read so far of the batch under way.
  int32 fRecentRead = 0;
  int32 fWalkRead = 0;
  // The walk's share of the batch under way: of the time since the last.
  int32 fWalkShare = kWalkBatch / kIdleFactor;
  bool fRecentPassed = false;
  bool fWalkEnded = false;
};

#endif  // MANAGER_REREAD_SCHEDULE_H
