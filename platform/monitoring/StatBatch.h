// The records of a batch of names in one directory, read ahead of the one
// who takes them. A few helper threads, shared by the whole process, read
// the records of a large batch while its owner takes them in order and
// works on each: a first listing of a directory then costs about its
// owner's work, not that plus one statx a name after another. The owner
// reads a record itself whenever no helper has taken it yet, so a batch
// never waits for a helper to wake, and a process whose helpers could not
// be started reads every record itself.
//
// Records are read exactly as lstat_at reads them. Its failure seam is
// taken by the owner, in the order the names are taken, so that a failure
// armed for the nth record lands on the nth name as without helpers.
#ifndef PLATFORM_MONITORING_STAT_BATCH_H
#define PLATFORM_MONITORING_STAT_BATCH_H

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/base/FileSystem.h"

namespace platform {

class StatBatch {
 public:
  // Batches of fewer names are read by their owner alone: waking a helper
  // costs about what it saves on a few records.
  static constexpr size_t kHelpedMinimum = 24;

  StatBatch();
  ~StatBatch();
  StatBatch(const StatBatch&) = delete;
  StatBatch& operator=(const StatBatch&) = delete;

  // Begins reading the records of `names[0..count)` relative to the host
  // descriptor `directory`, a final link not followed. Ends the batch
  // before, if one is running. False without memory for the batch.
  // REQUIRES: the descriptor and the names stay valid until End() or the
  // next Begin().
  bool Begin(int directory, const char* const* names, size_t count);

  // The record of name `index`: 0 with the record, or -1 with errno set as
  // lstat_at sets it. Reads it here when no helper has taken it; waits for
  // the helper that has.
  // REQUIRES: a batch begun; index < count, each index taken once, in
  // increasing order.
  int Take(size_t index, full_stat* st);

  // Returns once no helper reads for this batch any more; records not
  // taken yet are not read. Called by the destructor.
  void End();

  // The number of helper threads the process has (0 until a batch of
  // kHelpedMinimum names was begun, and where threads cannot be had).
  static size_t HelperCount();

 private:
  struct Record;
  friend class StatHelpers;

  // Reads records from fNext on until every one is taken.
  void _Help();
  void _Read(size_t index);

  std::unique_ptr<Record[]> fRecords;
  size_t fCapacity = 0;
  size_t fCount = 0;
  int fDirectory = -1;
  // The next record no one has taken to read yet.
  std::atomic<size_t> fNext{0};
  // Helpers reading for this batch; they join only while it is offered.
  std::atomic<int> fHelping{0};
  // Guarded by the helpers' lock, touched only through
  // StatHelpers::_IsOffered.
  bool fOffered = false;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_STAT_BATCH_H
