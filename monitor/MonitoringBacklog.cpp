/*
 * Queues records oldest first and folds repeated stat changes of a node into the one already
 * waiting. fQueuedStats finds that one by node; Add and Take update it together with fRecords
 * under fLock.
 */
#include "monitor/MonitoringBacklog.h"

#include "platform/base/Memory.h"
#include "platform/base/MutexLock.h"
#include "platform/monitoring/NodeMonitoring.h"

bool MonitoringBacklog::Add(MonitoringRecord record) {
  platform::MutexLock guard(fLock);
  if (record.opcode == B_STAT_CHANGED) {
    auto [queued, inserted] = fQueuedStats.try_emplace(
        node_ref(record.device, record.node), !record.rescanned);
    if (!inserted) {
      // A rescan followed by a plain change gives false || true, so Take clears the flag.
      queued->second = queued->second || !record.rescanned;
      return false;
    }
  }
  fRecords.push_back(std::move(record));
  if (fRecords.size() > fPeak)
    fPeak = fRecords.size();
  return true;
}

bool MonitoringBacklog::Take(MonitoringRecord* record) {
  bool drained;
  {
    platform::MutexLock guard(fLock);
    if (fRecords.empty())
      return false;
    *record = std::move(fRecords.front());
    fRecords.pop_front();
    if (record->opcode == B_STAT_CHANGED) {
      auto queued = fQueuedStats.find(node_ref(record->device, record->node));
      if (queued != fQueuedStats.end()) {
        if (queued->second)
          record->rescanned = false;
        // From here on a new stat change of the node must be queued again.
        fQueuedStats.erase(queued);
      }
    }
    drained = fRecords.empty() && fPeak >= kLargeBacklog;
    if (drained) {
      // The tables keep their largest size until they are replaced.
      std::deque<MonitoringRecord>().swap(fRecords);
      std::unordered_map<node_ref, bool, NodeRefHash>().swap(fQueuedStats);
      fPeak = 0;
    }
  }
  // Done after fLock is released, so Add need not wait for it.
  if (drained)
    platform::release_free_memory();
  return true;
}

size_t MonitoringBacklog::Count() const {
  platform::MutexLock guard(fLock);
  return fRecords.size();
}
