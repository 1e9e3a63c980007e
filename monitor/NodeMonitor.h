#ifndef MONITOR_NODE_MONITOR_H
#define MONITOR_NODE_MONITOR_H

#include <atomic>

#include "monitor/MonitoringBacklog.h"
#include "platform/kit/Looper.h"
#include "platform/kernel/OS.h"

class Node;

// The watch limit requested at start, and the step by which it grows each
// time a subscription fails.
extern const int32 kDefaultNodeMonitorLimit;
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

  // REQUIRES: the node manager's lock (it serialises the watch limit).
  status_t StartWatching(Node* node);
  status_t StopWatching(Node* node);

  // Blocks until a message is queued and hands it over; the caller deletes
  // it. Any error means no more messages will come.
  status_t GetNextMonitoringMessage(BMessage** message);
  // The same, as the record queued.
  status_t GetNextMonitoringRecord(MonitoringRecord* record);

  // Ends every subscription of this monitor and deletes the message count
  // semaphore: a thread blocked in GetNextMonitoringMessage wakes with an
  // error, and every later call fails at once. The looper itself keeps
  // running until it is quit. May be called more than once.
  void StopDelivering();

  int32 CurrentNodeMonitorLimit() const { return fCurrentNodeMonitorLimit; }

 private:
  int32 fCurrentNodeMonitorLimit;
  MonitoringBacklog fBacklog;
  // Read by the looper's thread and the processor thread while the thread
  // that shuts down deletes it, hence atomic; -1 once deleted.
  std::atomic<sem_id> fMessageCountSemaphore;
};

#endif  // MONITOR_NODE_MONITOR_H
