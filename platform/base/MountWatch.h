// Tells when the mounts of the process's mount namespace changed: how the
// server learns that a device number may now name another file system.
#ifndef PLATFORM_BASE_MOUNT_WATCH_H
#define PLATFORM_BASE_MOUNT_WATCH_H

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

// Holds the host's list of mounts, /proc/self/mountinfo, open: the kernel
// marks it (POLLPRI) whenever a mount of the namespace is made, moved or
// ended, so that telling whether anything changed costs one poll and no
// reading. Which mounts changed it does not tell: a mount made and ended
// between two polls is in no list read at either, and only "something
// changed" covers it. Not thread-safe: one thread owns it.
class MountWatch {
 public:
  static constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

  // Opens the list at `path`; the error of the open. Changes are told from
  // then on.
  status_t Init(const char* path = kMountInfoPath);

  // Whether the mounts changed since Init or since the last call that said
  // so. False before Init, and for a list that is a plain file.
  bool Changed();

 private:
  FileDescriptor fList;
};

}  // namespace platform

#endif  // PLATFORM_BASE_MOUNT_WATCH_H
