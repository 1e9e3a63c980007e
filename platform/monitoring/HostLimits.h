// The host limits that bound what the node monitoring can hold, and the
// one status they give: a process that runs out of descriptors or inotify
// watches gets B_NO_MORE_FDS, and the user is told once, on standard error,
// which limit it was and how to raise it.
#ifndef PLATFORM_MONITORING_HOST_LIMITS_H
#define PLATFORM_MONITORING_HOST_LIMITS_H

#include "platform/base/SupportDefs.h"

namespace platform {

// The status of a failed open of a node or directory: EMFILE (the
// process's `ulimit -n`) and ENFILE (the system's fs.file-max) are
// B_NO_MORE_FDS; any other error is mapped as usual.
status_t descriptor_error(int error);
// The status of a failed inotify_add_watch or inotify_init1: ENOSPC
// (fs.inotify.max_user_watches) and EMFILE (fs.inotify.max_user_instances)
// are B_NO_MORE_FDS.
status_t watch_error(int error);

}  // namespace platform

#endif  // PLATFORM_MONITORING_HOST_LIMITS_H
