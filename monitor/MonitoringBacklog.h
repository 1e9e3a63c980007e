#ifndef MONITOR_MONITORING_BACKLOG_H
#define MONITOR_MONITORING_BACKLOG_H

#include <deque>
#include <unordered_map>

#include "cache/Hashes.h"
#include "monitor/MonitoringRecord.h"
#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"

// The notifications received and not yet applied, oldest first, as compact
// records. A mass change queues one or more per path: the backlog keeps
// them small, drops a stat change of a node whose stat change is still
// queued, and gives its memory back to the system once it drains.
//
// Dropping is sound because applying a stat change only marks the node's
// record stale: the record is read again only after the first one is
// applied, which is after the second arrived, so that reading sees the
// later change too.
//
// Locked: the node monitor's thread adds, the processor takes.
class MonitoringBacklog {
 public:
  // A drained backlog that held at least this many records gives its
  // memory back.
  static constexpr size_t kLargeBacklog = 4096;

  // False when the record was dropped.
  bool Add(MonitoringRecord record);
  // The oldest record; false when there is none.
  bool Take(MonitoringRecord* record);
  size_t Count() const;

 private:
  mutable platform::Mutex fLock;
  std::deque<MonitoringRecord> fRecords GUARDED_BY(fLock);
  // The nodes with a stat change queued, and whether a change reported
  // other than by a rescan is among those it stands for.
  std::unordered_map<node_ref, bool, NodeRefHash> fQueuedStats
      GUARDED_BY(fLock);
  size_t fPeak GUARDED_BY(fLock) = 0;
};

#endif  // MONITOR_MONITORING_BACKLOG_H
