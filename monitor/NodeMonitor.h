#ifndef MONITOR_NODE_MONITOR_H
#define MONITOR_NODE_MONITOR_H

#include <atomic>
#include <condition_variable>

#include "manager/NodeManager.h"
#include "monitor/MonitoringBacklog.h"
#include "platform/base/Mutex.h"
#include "platform/kit/Looper.h"
#include "platform/kernel/OS.h"
#include "platform/monitoring/NodeMonitoring.h"

class Node;

// The step by which the watch limit (kDefaultNodeMonitorLimit at start)
// grows each time a subscription fails.
extern const int32 kNodeMonitorLimitIncrement;

// The looper that receives node-monitoring notifications and queues them,
// unprocessed, as compact records for the monitoring processor; and the subscription of single
// nodes, raising the watch limit when a subscription fails. Its thread never
// touches the cache.
class NodeMonitor : public BLooper {
 public:
  NodeMonitor();
  virtual ~NodeMonitor();

  // Creates the semaphore that counts queued messages.
  status_t Init();

  void MessageReceived(BMessage* message) override;

  // Watches the node where it was `found`, when given (from any thread),
  // else where this thread last looked it up. The node manager's lock
  // serialises the watch limit.
  status_t StartWatching(Node* node, const found_place* found = nullptr)
      REQUIRES(NodeManager::GetDefault());
  status_t StopWatching(Node* node) REQUIRES(NodeManager::GetDefault());

  // Blocks until a message is queued and hands it over as the record
  // queued. Any error means no more messages will come. With a timeout
  // (microseconds, relative), B_TIMED_OUT when none came in that time; more
  // may come after it.
  status_t GetNextMonitoringRecord(MonitoringRecord* record,
                                   bigtime_t timeout = B_INFINITE_TIMEOUT);

  // Ends every subscription of this monitor and deletes the message count
  // semaphore: a thread blocked in GetNextMonitoringRecord wakes with an
  // error, and every later call fails at once. The looper itself keeps
  // running until it is quit. May be called more than once.
  void StopDelivering();

  // Read-your-writes: returns once every message of a change that the
  // kernel had reported when this was called has been applied, that is,
  // once the processor has come back for a message after them. A change
  // completed before the call is such a change. Costs one system call when
  // nothing is on its way. True when they are applied; false when it gave
  // up: after `timeout` (microseconds), after `longQueueTimeout` when more
  // than kLongQueue records wait ahead of the catch-up, at once when
  // delivery has stopped (nothing more will be applied) or the catch-up
  // could not be queued. False means a change completed before the call
  // may not be applied yet.
  // REQUIRES: the caller holds no lock the processor needs to apply a
  // message (the node manager's), nor this looper's.
  bool WaitForReportedChanges(bigtime_t timeout = kCatchUpTimeout,
                              bigtime_t longQueueTimeout = kCatchUpTimeout)
      EXCLUDES(NodeManager::GetDefault());
  static constexpr size_t kLongQueue = 4096;

  // Whether the processor is still behind a wait that gave up: true until
  // it has applied what was reported before the last such wait.
  bool IsBehind();

  int32 CurrentNodeMonitorLimit() const REQUIRES(NodeManager::GetDefault()) {
    return fCurrentNodeMonitorLimit;
  }

  static const bigtime_t kCatchUpTimeout;

 private:
  // Whether the queue holds, or the processor applies, a message posted
  // before `posted` messages were posted in all.
  bool _Unapplied(uint64 posted) const;
  void _PassCatchUp(BMessage* message);

  int32 fCurrentNodeMonitorLimit GUARDED_BY(NodeManager::GetDefault());
  MonitoringBacklog fBacklog;
  // Read by the looper's thread and the processor thread while the thread
  // that shuts down deletes it, hence atomic; -1 once deleted.
  std::atomic<sem_id> fMessageCountSemaphore;

  // Messages handed to the processor; written by the processor only.
  uint64 fHandedOut = 0;
  // Messages the processor has applied: it comes back for the next one
  // only once it is done with the last.
  std::atomic<uint64> fApplied{0};
  // Stat changes the backlog dropped, since one of the node was still
  // queued: they count as applied with it. Written by the looper's thread.
  std::atomic<uint64> fDropped{0};

  // A catch-up is a message of this looper's own, queued behind the
  // notifications posted before it; the processor passes it on its way.
  platform::Mutex fCatchUpLock;
  std::condition_variable fCatchUpPassed;
  uint64 fCatchUpsSent GUARDED_BY(fCatchUpLock) = 0;
  uint64 fCatchUpsPassed GUARDED_BY(fCatchUpLock) = 0;
  // The catch-up of the last wait that gave up.
  uint64 fCatchUpGivenUp GUARDED_BY(fCatchUpLock) = 0;
};

#endif  // MONITOR_NODE_MONITOR_H
