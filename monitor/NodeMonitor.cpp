#include "monitor/NodeMonitor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include "cache/Node.h"
#include "platform/base/MutexLock.h"
#include "platform/monitoring/NodeMonitoring.h"

const int32 kNodeMonitorLimitIncrement = 512;
const bigtime_t NodeMonitor::kCatchUpTimeout = 1000000;

namespace {

// A catch-up message; "ticket" (int64) is its number.
const uint32 kCatchUpMessage = 0x6e6d6375;  // 'nmcu'

}  // namespace

NodeMonitor::NodeMonitor()
    : BLooper("node monitor", B_DISPLAY_PRIORITY,
              kMostNotificationsOnTheirWay),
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
  if (message->what != B_NODE_MONITOR && message->what != kCatchUpMessage) {
    BLooper::MessageReceived(message);
    return;
  }
  DetachCurrentMessage();
  bool added = false;
  try {
    added = fBacklog.Add(MonitoringRecord::From(message));
  } catch (const std::bad_alloc&) {
    node_monitoring_lost();
  }
  if (added) {
    release_sem(fMessageCountSemaphore);
  } else {
    fDropped++;
    node_monitoring_handled(1);
  }
}

status_t NodeMonitor::StartWatching(Node* node, const found_place* found) {
  if (node == nullptr)
    return B_BAD_VALUE;

  uint32 flags = B_WATCH_STAT;
  if ((node->GetStat().st_mode & S_IFMT) == S_IFDIR)
    flags |= B_WATCH_DIRECTORY;

  node_ref ref = node->GetNodeRef();
  auto watch = [&] {
    return found != nullptr ? watch_node(&ref, *found, flags, this, nullptr)
                            : watch_node(&ref, flags, this, nullptr);
  };
  status_t first = watch();
  // A node the server may not read is refused whatever the limit.
  if (first == B_OK || first == B_PERMISSION_DENIED)
    return first;

  // Whatever else the first refusal was, the limit is raised once and the
  // watch tried once more. An unwatched node is tried again and again while
  // a host's limit lasts, so the raises stop where the count would wrap.
  if (fCurrentNodeMonitorLimit > INT32_MAX - kNodeMonitorLimitIncrement)
    return first;
  fCurrentNodeMonitorLimit += kNodeMonitorLimitIncrement;
  status_t error = _kset_mon_limit_(fCurrentNodeMonitorLimit);
  if (error != B_OK)
    return error;
  return watch();
}

status_t NodeMonitor::StopWatching(Node* node) {
  if (node == nullptr)
    return B_BAD_VALUE;
  node_ref ref = node->GetNodeRef();
  return watch_node(&ref, B_STOP_WATCHING, this, nullptr);
}

status_t NodeMonitor::GetNextMonitoringRecord(MonitoringRecord* record,
                                              bigtime_t timeout) {
  // The caller is back: it has applied every message it was given.
  const uint64 applied = fApplied.exchange(fHandedOut);
  if (applied != fHandedOut)
    node_monitoring_handled(fHandedOut - applied);
  while (true) {
    status_t error;
    do {
      error = timeout == B_INFINITE_TIMEOUT
                  ? acquire_sem(fMessageCountSemaphore)
                  : acquire_sem_etc(fMessageCountSemaphore, 1,
                                    B_RELATIVE_TIMEOUT, timeout);
    } while (error == B_INTERRUPTED);
    if (error != B_OK)
      return error;

    MonitoringRecord next;
    if (!fBacklog.Take(&next))
      return B_ERROR;
    if (next.other && next.other->what == kCatchUpMessage) {
      _PassCatchUp(next.other.release());
      continue;
    }
    fHandedOut++;
    *record = std::move(next);
    return B_OK;
  }
}

bool NodeMonitor::WaitForReportedChanges(bigtime_t timeout,
                                         bigtime_t longQueueTimeout) {
  uint64 posted;
  if (!node_monitoring_pending(&posted) && !_Unapplied(posted))
    return true;
  if (fMessageCountSemaphore.load() < 0)
    return false;

  // Every message of an event reported before now is then in this looper's
  // queue or further on; the catch-up goes behind them.
  flush_node_monitoring();
  uint64 ticket;
  {
    platform::MutexLock guard(fCatchUpLock);
    ticket = ++fCatchUpsSent;
  }
  // Without memory for the catch-up the wait gives up, as when it cannot
  // be posted.
  std::unique_ptr<BMessage> catchUp;
  try {
    catchUp.reset(new BMessage(kCatchUpMessage));
    catchUp->AddInt64("ticket", int64(ticket));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (PostOwnedMessage(catchUp.release()) != B_OK)
    return false;
  if (fBacklog.Count() > kLongQueue)
    timeout = std::min(timeout, longQueueTimeout);

  platform::MutexLock guard(fCatchUpLock);
  if (guard.WaitFor(fCatchUpPassed, std::chrono::microseconds(timeout),
                    [&]() REQUIRES(fCatchUpLock) {
                      return fCatchUpsPassed >= ticket;
                    })) {
    return true;
  }
  fCatchUpGivenUp = ticket;
  return false;
}

bool NodeMonitor::IsBehind() {
  platform::MutexLock guard(fCatchUpLock);
  return fCatchUpsPassed < fCatchUpGivenUp;
}

bool NodeMonitor::_Unapplied(uint64 posted) const {
  // Messages posted by others than the node monitoring (tests) make the
  // counts differ for good; that costs a catch-up, never a stale answer.
  return fApplied.load() + fDropped.load() != posted;
}

void NodeMonitor::_PassCatchUp(BMessage* message) {
  int64 ticket = 0;
  message->FindInt64("ticket", &ticket);
  delete message;
  platform::MutexLock guard(fCatchUpLock);
  if (uint64(ticket) > fCatchUpsPassed)
    fCatchUpsPassed = uint64(ticket);
  fCatchUpPassed.notify_all();
}

void NodeMonitor::StopDelivering() {
  stop_watching(this);
  sem_id semaphore = fMessageCountSemaphore.exchange(-1);
  if (semaphore >= 0)
    delete_sem(semaphore);
  // A catch-up waiting now would never be passed.
  platform::MutexLock guard(fCatchUpLock);
  fCatchUpsPassed = fCatchUpsSent;
  fCatchUpPassed.notify_all();
}
