#include "testsupport/MountNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "testsupport/ChildProcess.h"

namespace testsupport {

bool MountNamespace::Available() {
  ChildProcess probe;
  if (!probe.Fork([] { return Enter() ? 0 : 1; }))
    return false;
  return probe.Wait() == 0;
}

namespace {

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool written = ::write(fd, text.data(), text.size()) ==
                 static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace

bool MountNamespace::Enter() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return false;
  // The user keeps its own ids inside, so that it may make files on what it
  // mounts there (an unmapped owner may not) and they show as its own.
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map",
                    std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map",
                    std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool MountNamespace::MountScratch(const std::string& path) {
  return ::mount("none", path.c_str(), "tmpfs", 0, nullptr) == 0;
}

bool MountNamespace::Unmount(const std::string& path, bool lazily) {
  return ::umount2(path.c_str(), lazily ? MNT_DETACH : 0) == 0;
}

}  // namespace testsupport
