/*
 * Turns a failed call's errno into a status and, when a host limit caused the failure, prints
 * advice on standard error. Both public functions pick the limit from the error number and pass it
 * to tell(), which checks that limit's flag in sTold before printing. watch_error() handles the
 * errors that mean something else for inotify and leaves the rest to descriptor_error(). The flags
 * last as long as the process, so a limit hit again later still gives its status, but silently.
 */
#include "platform/monitoring/HostLimits.h"

#include <cerrno>
#include <cstdio>
#include <sys/resource.h>

#include <atomic>

#include "platform/base/Errors.h"

namespace platform {

namespace {

// The values index sTold, so kLimitCount must stay last; a new limit also needs a case in tell().
enum Limit { kOpenFiles, kSystemFiles, kWatches, kInstances, kLimitCount };

std::atomic<bool> sTold[kLimitCount];

// The value of a sysctl file, or -1.
long read_setting(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (file == NULL)
    return -1;
  long value = -1;
  // An empty or non-numeric file converts nothing, so the message then shows -1.
  if (std::fscanf(file, "%ld", &value) != 1)
    value = -1;
  std::fclose(file);
  return value;
}

// Tells the user once per limit: a server at its limit refuses the same
// thing many times a second.
void tell(Limit limit) {
  // Setting and testing in one atomic step lets just one of several threads arriving together
  // print.
  if (sTold[limit].exchange(true))
    return;
  switch (limit) {
    case kOpenFiles: {
      // Zeroed so that a failed getrlimit prints 0, not an indeterminate value.
      struct rlimit value = {};
      ::getrlimit(RLIMIT_NOFILE, &value);
      std::fprintf(stderr,
                   "ostrevel: out of file descriptors: each watched "
                   "directory holds one, and the limit (ulimit -n) is %llu; "
                   "directories beyond it are not cached and their "
                   "listings fail with \"%s\". Raise `ulimit -n` (hard "
                   "limit: LimitNOFILE= for a service) and restart.\n",
                   static_cast<unsigned long long>(value.rlim_cur),
                   strerror(B_NO_MORE_FDS));
      break;
    }
    case kSystemFiles:
      std::fprintf(stderr,
                   "ostrevel: the system is out of file descriptors "
                   "(fs.file-max is %ld); directories beyond it are not "
                   "cached. Raise it with `sysctl fs.file-max=N`.\n",
                   read_setting("/proc/sys/fs/file-max"));
      break;
    case kWatches:
      std::fprintf(stderr,
                   "ostrevel: out of inotify watches: each watched "
                   "directory (and each file with several links) takes "
                   "one, and fs.inotify.max_user_watches is %ld for all of "
                   "this user's processes; what needs one more is not "
                   "cached and its listing fails with \"%s\". Raise it "
                   "with `sysctl fs.inotify.max_user_watches=N`.\n",
                   read_setting("/proc/sys/fs/inotify/max_user_watches"),
                   strerror(B_NO_MORE_FDS));
      break;
    case kInstances:
      std::fprintf(stderr,
                   "ostrevel: no inotify instance to be had: "
                   "fs.inotify.max_user_instances is %ld. Raise it with "
                   "`sysctl fs.inotify.max_user_instances=N`.\n",
                   read_setting("/proc/sys/fs/inotify/max_user_instances"));
      break;
    case kLimitCount:
      break;
  }
}

}  // namespace

status_t descriptor_error(int error) {
  if (error == EMFILE) {
    tell(kOpenFiles);
    return B_NO_MORE_FDS;
  }
  if (error == ENFILE) {
    tell(kSystemFiles);
    return B_NO_MORE_FDS;
  }
  return status_from_errno(error);
}

status_t watch_error(int error) {
  if (error == ENOSPC) {
    tell(kWatches);
    return B_NO_MORE_FDS;
  }
  // Must come before the fallback, which would report EMFILE as the `ulimit -n` limit.
  if (error == EMFILE) {
    tell(kInstances);
    return B_NO_MORE_FDS;
  }
  // ENFILE, for example, ends here as kSystemFiles and B_NO_MORE_FDS.
  return descriptor_error(error);
}

}  // namespace platform
