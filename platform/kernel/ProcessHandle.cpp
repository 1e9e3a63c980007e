#include "platform/kernel/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/Errors.h"

namespace platform {

status_t ProcessHandle::Open(int32 pid, ProcessHandle* handle) {
  if (pid <= 0)
    return B_BAD_VALUE;
  // pidfd_open has no wrapper in older C libraries. Its descriptor is
  // close-on-exec.
  FileDescriptor opened(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (!opened.IsValid())
    return status_from_errno(errno);
  handle->fHandle = std::move(opened);
  return B_OK;
}

bool ProcessHandle::HasEnded() const {
  if (!fHandle.IsValid())
    return false;
  struct pollfd watched = {fHandle.Get(), POLLIN, 0};
  // A signal that cuts the look short says nothing; it is made again.
  for (;;) {
    const int ready = ::poll(&watched, 1, 0);
    if (ready >= 0 || errno != EINTR)
      return ready > 0 && (watched.revents & POLLIN) != 0;
  }
}

}  // namespace platform
