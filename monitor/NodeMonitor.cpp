#include "monitor/NodeMonitor.h"

#include "cache/Node.h"
#include "platform/monitoring/NodeMonitoring.h"

const int32 kDefaultNodeMonitorLimit = 4096;
const int32 kNodeMonitorLimitIncrement = 512;

NodeMonitor::NodeMonitor()
    : BLooper("node monitor", B_DISPLAY_PRIORITY, 1000),
      fCurrentNodeMonitorLimit(kDefaultNodeMonitorLimit),
      fMessageCountSemaphore(-1) {}

NodeMonitor::~NodeMonitor() {
  // Nothing may be posted to this looper once its destruction has begun.
  stop_watching(this);
  sem_id semaphore = fMessageCountSemaphore.exchange(-1);
  if (semaphore >= 0)
    delete_sem(semaphore);
  // The queue deletes the messages still in it.
}

status_t NodeMonitor::Init() {
  sem_id semaphore = create_sem(0, "nm message count");
  if (semaphore < 0)
    return semaphore;
  fMessageCountSemaphore = semaphore;
  return B_OK;
}

void NodeMonitor::MessageReceived(BMessage* message) {
  if (message->what != B_NODE_MONITOR) {
    BLooper::MessageReceived(message);
    return;
  }
  DetachCurrentMessage();
  if (fBacklog.Add(MonitoringRecord::From(message)))
    release_sem(fMessageCountSemaphore);
}

status_t NodeMonitor::StartWatching(Node* node) {
  if (node == NULL)
    return B_BAD_VALUE;

  uint32 flags = B_WATCH_STAT;
  if ((node->GetStat().st_mode & S_IFMT) == S_IFDIR)
    flags |= B_WATCH_DIRECTORY;

  node_ref ref = node->GetNodeRef();
  if (watch_node(&ref, flags, this, NULL) == B_OK)
    return B_OK;

  // Whatever the first refusal was, the limit is raised once and the watch
  // tried once more.
  fCurrentNodeMonitorLimit += kNodeMonitorLimitIncrement;
  status_t error = _kset_mon_limit_(fCurrentNodeMonitorLimit);
  if (error != B_OK)
    return error;
  return watch_node(&ref, flags, this, NULL);
}

status_t NodeMonitor::StopWatching(Node* node) {
  if (node == NULL)
    return B_BAD_VALUE;
  node_ref ref = node->GetNodeRef();
  return watch_node(&ref, B_STOP_WATCHING, this, NULL);
}

status_t NodeMonitor::GetNextMonitoringMessage(BMessage** message) {
  MonitoringRecord record;
  status_t error = GetNextMonitoringRecord(&record);
  if (error != B_OK)
    return error;
  *message = record.ToMessage();
  return B_OK;
}

status_t NodeMonitor::GetNextMonitoringRecord(MonitoringRecord* record) {
  status_t error;
  do {
    error = acquire_sem(fMessageCountSemaphore);
  } while (error == B_INTERRUPTED);
  if (error != B_OK)
    return error;
  if (!fBacklog.Take(record))
    return B_ERROR;
  return B_OK;
}

void NodeMonitor::StopDelivering() {
  stop_watching(this);
  sem_id semaphore = fMessageCountSemaphore.exchange(-1);
  if (semaphore >= 0)
    delete_sem(semaphore);
}
