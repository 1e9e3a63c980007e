/*
 * Blocks a thread in poll over the caller's descriptors and an eventfd, which takes slot 0, so
 * interest i is slot i + 1. Wake raises the eventfd's counter, which stays nonzero until a Wait
 * reads it, so a Wake that comes first is not lost. Init must succeed before either is used.
 */
#include "platform/kernel/StreamPoller.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/Errors.h"

namespace platform {

status_t StreamPoller::Init() {
  fWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return fWake.IsValid() ? B_OK : status_from_errno(errno);
}

status_t StreamPoller::Wait(std::vector<Interest>& interests,
                            bigtime_t timeout) {
  std::vector<pollfd> polled(interests.size() + 1);
  polled[0] = {fWake.Get(), POLLIN, 0};
  for (size_t i = 0; i < interests.size(); i++) {
    short events = 0;
    if (interests[i].read)
      events |= POLLIN;
    if (interests[i].write)
      events |= POLLOUT;
    polled[i + 1] = {interests[i].fd, events, 0};
  }
  // Rounded up, so that a wait for a settle never returns just before it.
  int milliseconds = timeout < 0 ? -1 : int((timeout + 999) / 1000);
  int result;
  do {
    result = ::poll(polled.data(), polled.size(), milliseconds);
  } while (result < 0 && errno == EINTR);
  if (result < 0)
    return status_from_errno(errno);
  // Filled in before the wake is looked at, so the results are current even when B_INTERRUPTED is
  // returned.
  for (size_t i = 0; i < interests.size(); i++) {
    short events = polled[i + 1].revents;
    interests[i].readable = (events & POLLIN) != 0;
    interests[i].writable = (events & POLLOUT) != 0;
    interests[i].closed = (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  if ((polled[0].revents & POLLIN) != 0) {
    uint64_t count;
    // One read returns the whole count and sets it to zero: three Wakes before a Wait end one
    // Wait, not three.
    while (::read(fWake.Get(), &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    return B_INTERRUPTED;
  }
  return result == 0 ? B_TIMED_OUT : B_OK;
}

void StreamPoller::Wake() {
  uint64_t one = 1;
  // A full counter already wakes the wait.
  while (::write(fWake.Get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
