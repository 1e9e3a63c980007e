// Test seams: make a platform call fail on demand, and count calls. Unit
// tests of higher layers use these instead of root or real resource limits.
// Thread-safe; production code never arms them.
#ifndef PLATFORM_BASE_SEAMS_H
#define PLATFORM_BASE_SEAMS_H

#include "platform/base/SupportDefs.h"

namespace platform {

enum class Call {
  kSpawnThread,
  kCreateSem,
  kAcquireSem,  // an armed failure of B_INTERRUPTED models a signal
  kCreatePort,
  kReadPort,
  kWatchNode,   // counts watches and stops alike
  kSetMonLimit,
  kLstat,
  kOpendir,
  kReadlink,
  // The host's inotify_add_watch, refused as at an exhausted
  // fs.inotify.max_user_watches (ENOSPC) whatever status is armed.
  kAddWatch,
  // A region of shared memory made (SharedMemory::Create).
  kCreateSharedMemory,
  kCount
};

// After `skip` further calls of `call` succeed normally, the next `times`
// calls fail with `status` without doing anything.
void inject_failure(Call call, status_t status, int32 times = 1,
                    int32 skip = 0);
// Disarms every injected failure.
void clear_failures();

// The number of calls made (failed ones included) since the last reset.
int64 call_count(Call call);
void reset_call_counts();

// For the layer's own calls: true (and *status set) when the call is to fail
// now. Also counts the call.
bool should_fail(Call call, status_t* status);

}  // namespace platform

#endif  // PLATFORM_BASE_SEAMS_H
