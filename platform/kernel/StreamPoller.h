// The wait of a thread that serves many stream sockets: one poll over the
// descriptors it is given, which another thread can end early (Wake).
#ifndef PLATFORM_KERNEL_STREAM_POLLER_H
#define PLATFORM_KERNEL_STREAM_POLLER_H

#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class StreamPoller {
 public:
  struct Interest {
    int fd;
    bool read;
    bool write;
    // Set by Wait.
    bool readable = false;
    bool writable = false;
    bool closed = false;  // hung up or in error: reading tells which
  };

  StreamPoller() = default;
  StreamPoller(const StreamPoller&) = delete;
  StreamPoller& operator=(const StreamPoller&) = delete;

  status_t Init();

  // Waits until one of `interests` is ready, Wake is called or `timeout`
  // (microseconds; negative: none) passes. B_TIMED_OUT when nothing was
  // ready; B_INTERRUPTED after a Wake, which each Wait takes once.
  status_t Wait(std::vector<Interest>& interests, bigtime_t timeout);

  // Makes the current or next Wait return; from any thread.
  void Wake();

 private:
  FileDescriptor fWake;  // an eventfd
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_STREAM_POLLER_H
