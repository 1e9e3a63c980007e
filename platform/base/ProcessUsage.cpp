#include "platform/base/ProcessUsage.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform {

namespace {

std::atomic<int64> sLimitHits[static_cast<int>(Limit::kCount)];

// The number after the first `skip` numbers of the file at `path`, or -1.
int64 read_number(const char* path, int skip = 0) {
  FILE* file = ::fopen(path, "re");
  if (file == nullptr)
    return -1;
  long long value = -1;
  for (int i = 0; i <= skip; i++) {
    if (fscanf(file, "%lld", &value) != 1) {
      value = -1;
      break;
    }
  }
  fclose(file);
  return value;
}

int64 count_open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int64 count = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.')
      count++;
  }
  ::closedir(dir);
  // The descriptor of the listing itself is not the process's.
  return count - 1;
}

// The watches a user of this process's user namespace may hold: the
// smaller of the host's limit and the namespace's own. A namespace's limit
// may be lower than the host's (the kernel checks each), and one never set
// is 2^31-1; the limits of the namespaces in between are not visible from
// here.
void read_inotify_watch_limit(process_usage* usage) {
  const int64 host = read_number("/proc/sys/fs/inotify/max_user_watches");
  const int64 own = read_number("/proc/sys/user/max_inotify_watches");
  usage->inotify_watch_limit = host;
  usage->inotify_watch_setting = kHostWatchSetting;
  if (own >= 0 && (host < 0 || own < host)) {
    usage->inotify_watch_limit = own;
    usage->inotify_watch_setting = kNamespaceWatchSetting;
  }
}

}  // namespace

const char* const kHostWatchSetting = "fs.inotify.max_user_watches";
const char* const kNamespaceWatchSetting = "user.max_inotify_watches";

void note_limit_hit(Limit limit) {
  sLimitHits[static_cast<int>(limit)].fetch_add(1, std::memory_order_relaxed);
}

int64 limit_hits(Limit limit) {
  return sLimitHits[static_cast<int>(limit)].load(std::memory_order_relaxed);
}

void get_process_usage(process_usage* usage) {
  usage->open_descriptors = count_open_descriptors();
  struct rlimit limit;
  usage->descriptor_limit =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
          ? int64(limit.rlim_cur)
          : -1;
  // statm: size, then resident, in pages.
  int64 residentPages = read_number("/proc/self/statm", 1);
  usage->resident_bytes =
      residentPages >= 0 ? residentPages * ::sysconf(_SC_PAGESIZE) : -1;
  read_inotify_watch_limit(usage);
}

}  // namespace platform
