#include "platform/base/MountWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/Errors.h"

namespace platform {

status_t MountWatch::Init(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return status_from_errno(errno);
  fList.Reset(fd);
  return B_OK;
}

bool MountWatch::Changed() {
  if (!fList.IsValid())
    return false;
  struct pollfd poller = {fList.Get(), POLLPRI, 0};
  int ready;
  do {
    ready = ::poll(&poller, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // The kernel tells a change by POLLERR and POLLPRI, compared with the
  // state at the open or at the poll that last told one.
  return ready > 0 && (poller.revents & (POLLPRI | POLLERR)) != 0;
}

}  // namespace platform
