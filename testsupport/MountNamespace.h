// Mounts for tests, without root: a process of its own mount namespace
// (made with a user namespace of its own) may mount a tmpfs and unmount
// it, and no other process sees either.
#ifndef TESTSUPPORT_MOUNT_NAMESPACE_H
#define TESTSUPPORT_MOUNT_NAMESPACE_H

#include <string>

namespace testsupport {

class MountNamespace {
 public:
  // Whether a process like this one can make one; tried in a child
  // process, so that the caller stays where it is. Not where the host
  // refuses user namespaces to unprivileged users, nor in a process that
  // always has a thread of its own more (ThreadSanitizer's).
  static bool Available();
  static constexpr const char* kUnavailable =
      "no user and mount namespace could be made for this process";

  // Moves the calling process, which must have one thread only, into a
  // mount namespace of its own. False when the host refused.
  static bool Enter();

  // Mounts an empty tmpfs on the directory `path`; false when that failed.
  static bool MountScratch(const std::string& path);
  // Ends the mount on `path`; `lazily`, also while its nodes are in use (a
  // watched directory's descriptor, say), as umount -l does.
  static bool Unmount(const std::string& path, bool lazily = false);
};

}  // namespace testsupport

#endif  // TESTSUPPORT_MOUNT_NAMESPACE_H
