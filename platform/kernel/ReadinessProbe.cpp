/*
 * Asks an epoll set, without waiting, whether a watched descriptor has input. Make builds the set,
 * the constructor adopts it along with the current fork count, and AlsoWatch extends it. A forked
 * child counts one more, so its copy of the probe turns invalid.
 */
#include "platform/kernel/ReadinessProbe.h"

#include <cerrno>
#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/base/Errors.h"

namespace platform {

namespace {

// Forks this process has made since its start, counted in each child: a
// probe adopted before a fork is its parent's.
std::atomic<uint64> sForks{0};

void count_fork() {
  sForks.fetch_add(1, std::memory_order_relaxed);
}

uint64 forks_so_far() {
  static std::once_flag sOnce;
  // The first probe's constructor gets here before any fork that probe must notice. Only the child
  // runs the handler; the parent's count stays.
  std::call_once(sOnce, [] { ::pthread_atfork(nullptr, nullptr, count_fork); });
  return sForks.load(std::memory_order_relaxed);
}

}  // namespace

ReadinessProbe::ReadinessProbe(FileDescriptor probe)
    : fProbe(std::move(probe)), fForks(forks_so_far()) {}

status_t ReadinessProbe::Make(int watched, FileDescriptor* probe) {
  FileDescriptor instance(::epoll_create1(EPOLL_CLOEXEC));
  if (!instance.IsValid())
    return status_from_errno(errno);
  struct epoll_event event = {};
  event.events = EPOLLIN;
  if (::epoll_ctl(instance.Get(), EPOLL_CTL_ADD, watched, &event) != 0)
    return status_from_errno(errno);
  *probe = std::move(instance);
  return B_OK;
}

bool ReadinessProbe::IsValid() const {
  return fProbe.IsValid() && fForks == forks_so_far();
}

status_t ReadinessProbe::AlsoWatch(int other) {
  // A forked child shares the epoll set, so adding here would change the parent's too.
  if (!IsValid())
    return B_NO_INIT;
  struct epoll_event event = {};
  event.events = EPOLLIN;
  if (::epoll_ctl(fProbe.Get(), EPOLL_CTL_ADD, other, &event) != 0)
    return status_from_errno(errno);
  return B_OK;
}

bool ReadinessProbe::IsReady() const {
  if (!IsValid())
    return true;
  struct epoll_event event;
  int ready;
  do {
    ready = ::epoll_wait(fProbe.Get(), &event, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A failed wait leaves -1 and counts as ready; only 0 means no input.
  return ready != 0;
}

}  // namespace platform
