/*
 * Carries the free functions of node monitoring to the service that InotifyService::Default()
 * returns, and keeps no watch itself. Both forms of watch_node meet in one helper, which checks
 * the arguments and picks the looper to post to. The only state here is a per-thread flag, set
 * after a wait and used up by the next pending check.
 */
#include "platform/monitoring/NodeMonitoring.h"

#include "platform/monitoring/InotifyService.h"
#include "platform/kit/Looper.h"
#include "platform/base/Seams.h"

namespace {

// Where the handler's messages are posted: the looper given, else the one
// the handler belongs to (a looper belongs to itself).
BLooper* target_looper(BHandler* handler, BLooper* looper) {
  if (looper != nullptr)
    return looper;
  if (handler->Looper() != nullptr)
    return handler->Looper();
  // Null when the handler is no looper either; watch() refuses that for a new watch but lets a
  // stop through.
  return dynamic_cast<BLooper*>(handler);
}

}  // namespace

// The name is copied into a std::string, so it must not be null, and the caller's buffer may go
// afterwards.
found_place::found_place(const node_ref& directory, const char* name,
                         const platform::full_stat& st)
    : directory(directory),
      name(name),
      links(st.st_nlink),
      isDirectory(S_ISDIR(st.st_mode)) {}

namespace {

// A watch of the node, or its stop; where it was found when `found` is
// given, else where this thread last looked it up.
status_t watch(const node_ref* ref, const found_place* found, uint32 flags,
               BHandler* handler, BLooper* looper) {
  status_t status;
  // `status` has a value to return only when should_fail() is true. This comes before the argument
  // checks, so a forced failure wins over B_BAD_VALUE.
  if (platform::should_fail(platform::Call::kWatchNode, &status))
    return status;
  if (ref == nullptr || handler == nullptr ||
      (found != nullptr && found->name.empty())) {
    return B_BAD_VALUE;
  }
  platform::InotifyService* service = platform::InotifyService::Default();
  BLooper* target = target_looper(handler, looper);
  // Tested before the target, so that a handler that no longer has a looper can still end its
  // watch. `found` plays no part in a stop.
  if (flags == B_STOP_WATCHING)
    return service->StopWatching(*ref, handler, target);
  if (target == nullptr)
    return B_BAD_HANDLER;
  return service->Watch(*ref, found, flags, handler, target);
}

}  // namespace

status_t watch_node(const node_ref* ref, uint32 flags, BHandler* handler,
                    BLooper* looper) {
  return watch(ref, nullptr, flags, handler, looper);
}

status_t watch_node(const node_ref* ref, const found_place& found,
                    uint32 flags, BHandler* handler, BLooper* looper) {
  return watch(ref, &found, flags, handler, looper);
}

status_t stop_watching(BHandler* handler, BLooper* /*looper*/) {
  if (handler == nullptr)
    return B_BAD_VALUE;
  return platform::InotifyService::Default()->StopWatching(handler);
}

void get_node_monitoring_info(node_monitoring_info* info) {
  platform::InotifyService::Default()->GetInfo(info);
}

namespace {

// Whether this thread's last wait saw the kernel's queue empty, for its
// next look only.
thread_local bool tQueueSeenEmpty = false;

}  // namespace

void node_monitoring_queue_seen_empty(bool empty) {
  tQueueSeenEmpty = empty;
}

bool node_monitoring_pending(uint64* posted) {
  const bool seenEmpty = tQueueSeenEmpty;
  // Cleared before the call, so that an old sighting never answers for a later request: after one
  // seen_empty(true), the first check passes true and the second false.
  tQueueSeenEmpty = false;
  return platform::InotifyService::Default()->EventsPending(posted,
                                                            seenEmpty);
}

void flush_node_monitoring() {
  platform::InotifyService::Default()->Flush();
}

void node_monitoring_handled(uint64 messages) {
  // Finish() caps the count at the units begun: with 4 begun and 3 finished, reporting 5 handled
  // leaves 4 finished.
  platform::InotifyService::Default()->Progress().Finish(messages);
}

void node_monitoring_lost() {
  platform::InotifyService::Default()->LoseMessages();
}

void publish_node_monitoring_progress(uint64* words) {
  platform::InotifyService::Default()->Progress().Publish(words);
}

void withdraw_node_monitoring_progress(const uint64* words) {
  platform::InotifyService::Default()->Progress().Withdraw(words);
}

status_t open_node_monitoring_probe(platform::FileDescriptor* probe) {
  return platform::InotifyService::Default()->OpenProbe(probe);
}

uint64 node_monitoring_missed_changes(const node_ref& directory) {
  return platform::InotifyService::Default()->MissedChangesIn(directory);
}

status_t _kset_mon_limit_(int num) {
  status_t status;
  if (platform::should_fail(platform::Call::kSetMonLimit, &status))
    return status;
  if (num <= 0)
    return B_BAD_VALUE;
  return platform::InotifyService::Default()->SetLimit(num);
}
