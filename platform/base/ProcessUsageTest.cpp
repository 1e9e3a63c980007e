#include "platform/base/ProcessUsage.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/base/FileDescriptor.h"

namespace {

using platform::Limit;

TEST(ProcessUsageTest, CountsWhatTheProcessHolds) {
  platform::process_usage before;
  platform::get_process_usage(&before);
  platform::FileDescriptor opened(::open("/", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(opened.Get(), 0);
  platform::process_usage after;
  platform::get_process_usage(&after);

  EXPECT_GT(before.open_descriptors, 2);
  // Holds only while nothing else in the process opens or closes a descriptor between the
  // snapshots; `opened` lives past the second one.
  EXPECT_EQ(after.open_descriptors, before.open_descriptors + 1);
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited soft limit passes too: RLIM_INFINITY converts to -1, which is also what the
  // snapshot reports for it.
  EXPECT_EQ(after.descriptor_limit, int64(limit.rlim_cur));
  EXPECT_GT(after.resident_bytes, 1 << 20);
  EXPECT_GT(after.inotify_watch_limit, 0);
}

namespace {

bool write_file(const char* path, const std::string& text) {
  platform::FileDescriptor file(::open(path, O_WRONLY | O_CLOEXEC));
  return file.IsValid() &&
         ::write(file.Get(), text.data(), text.size()) ==
             ssize_t(text.size());
}

// In the child: 0 when the limit reported in a user namespace of its own
// whose watch limit is 1000 is that one, 1 when not, 2 when the namespace
// cannot be made here.
int report_in_lower_namespace() {
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0 ||
      !write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(user) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(group) + " 1") ||
      !write_file("/proc/sys/user/max_inotify_watches", "1000")) {
    return 2;
  }
  platform::process_usage usage;
  platform::get_process_usage(&usage);
  return usage.inotify_watch_limit == 1000 &&
                 std::string(usage.inotify_watch_setting) ==
                     platform::kNamespaceWatchSetting
             ? 0
             : 1;
}

}  // namespace

// A user namespace may hold its users to fewer watches than the host's
// sysctl says; the limit reported is the one the kernel holds them to.
TEST(ProcessUsageTest, WatchLimitIsTheUserNamespacesWhenLower) {
  platform::process_usage usage;
  platform::get_process_usage(&usage);
  ASSERT_GT(usage.inotify_watch_limit, 1000);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    ::_exit(report_in_lower_namespace());
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  if (WEXITSTATUS(wstatus) == 2)
    GTEST_SKIP() << "user namespaces cannot be made here";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// The host errors of a run out of descriptors are counted where every host
// error is mapped; others are not.
TEST(ProcessUsageTest, DescriptorLimitHitsAreCountedWhereErrnoIsMapped) {
  const int64 descriptors = platform::limit_hits(Limit::kDescriptors);
  const int64 watches = platform::limit_hits(Limit::kInotifyWatches);
  EXPECT_EQ(platform::status_from_errno(EMFILE), B_NO_MORE_FDS);
  // EMFILE and ENFILE make up the two descriptor hits expected below; ENOENT and ENOSPC move
  // neither counter.
  platform::status_from_errno(ENFILE);
  platform::status_from_errno(ENOENT);
  platform::status_from_errno(ENOSPC);
  EXPECT_EQ(platform::limit_hits(Limit::kDescriptors), descriptors + 2);
  EXPECT_EQ(platform::limit_hits(Limit::kInotifyWatches), watches);

  platform::note_limit_hit(Limit::kInotifyWatches);
  EXPECT_EQ(platform::limit_hits(Limit::kInotifyWatches), watches + 1);
  EXPECT_EQ(platform::limit_hits(Limit::kDescriptors), descriptors + 2);
}

}  // namespace
