// What the process holds of the host's resources, and the host limits it
// has met, for the server's info request and its messages about limits.
#ifndef PLATFORM_BASE_PROCESS_USAGE_H
#define PLATFORM_BASE_PROCESS_USAGE_H

#include "platform/base/SupportDefs.h"

namespace platform {

// The host limits that end the caching of more nodes.
enum class Limit {
  kDescriptors,     // open files: RLIMIT_NOFILE, or the system's table
  kInotifyWatches,  // the user's watches: see inotify_watch_limit
  kCount
};

// Counts one more failure of a host call on `limit`. Thread-safe; called
// where the failure is first seen.
void note_limit_hit(Limit limit);
// The failures counted so far on `limit`.
int64 limit_hits(Limit limit);

struct process_usage {
  int64 open_descriptors;  // descriptors open now
  int64 descriptor_limit;  // the soft RLIMIT_NOFILE
  int64 resident_bytes;    // resident memory
  // The inotify watches the user may hold, -1 unknown: the limit in force
  // for this process's user namespace, and the sysctl that sets it.
  int64 inotify_watch_limit;
  const char* inotify_watch_setting;
};

// The sysctls of inotify_watch_setting: the host's, and a user namespace's.
extern const char* const kHostWatchSetting;
extern const char* const kNamespaceWatchSetting;

// A snapshot; a value the host does not give is -1.
void get_process_usage(process_usage* usage);

}  // namespace platform

#endif  // PLATFORM_BASE_PROCESS_USAGE_H
