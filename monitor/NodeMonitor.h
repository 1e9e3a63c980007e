#ifndef MONITOR_NODE_MONITOR_H
#define MONITOR_NODE_MONITOR_H

#include "platform/Looper.h"
#include "platform/MessageQueue.h"
#include "platform/OS.h"

class Node;

// The looper that receives node-monitoring notifications and queues them,
// unprocessed, for the monitoring processor; and the subscription of single
// nodes, raising the watch limit when a subscription fails. Its thread never
// touches the cache.
class NodeMonitor : public BLooper {
 public:
  NodeMonitor();
  virtual ~NodeMonitor();

  // Creates the semaphore that counts queued messages.
  status_t Init();

  void MessageReceived(BMessage* message) override;

  status_t StartWatching(Node* node);
  status_t StopWatching(Node* node);

  // Blocks until a message is queued and hands it over; the caller deletes
  // it. Any error means no more messages will come.
  status_t GetNextMonitoringMessage(BMessage** message);

  int32 CurrentNodeMonitorLimit() const { return fCurrentNodeMonitorLimit; }

 private:
  int32 fCurrentNodeMonitorLimit;
  BMessageQueue fMessageQueue;
  sem_id fMessageCountSemaphore;
};

#endif  // MONITOR_NODE_MONITOR_H
