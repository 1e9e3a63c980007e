#ifndef MANAGER_FILE_SYSTEM_KINDS_H
#define MANAGER_FILE_SYSTEM_KINDS_H

#include <unordered_map>

#include "platform/base/FileSystem.h"

// What the cache knows of each device's file system: whether node
// monitoring reports its changes (platform::file_system_reports_changes),
// which PathResolver::IsCacheable asks once a device and keeps here. A
// device number may come back for another file system once its mount
// ended, so when the mounts change every device is forgotten and each is
// asked again at its next lookup. Only that rule also covers a device
// mounted, asked and unmounted between two looks at the mounts, which no
// list read at either shows; and asking again costs one statfs a device.
//
// Owned by the node manager and guarded by its lock, not a lock of its
// own: every question comes from a lookup or a publication, which hold that
// lock throughout anyway, so that one lookup sees one answer for a device
// on all its components, and no lookup pays a second lock on each of them.
// REQUIRES, for every call: the node manager's lock is held.
class FileSystemKinds {
 public:
  // Whether the file system of `device` reports its changes, when known:
  // true and `*reports` set; false when it has not been asked since the
  // mounts last changed.
  bool Find(platform::dev_t device, bool* reports);
  // Keeps what the file system of `device` answered.
  void Remember(platform::dev_t device, bool reports);
  // Forgets every device: when the mounts changed, and for tests.
  void Clear();
  // The devices known.
  size_t Count() const { return fReportsChanges.size(); }

 private:
  std::unordered_map<platform::dev_t, bool> fReportsChanges;
  // The device last found, and its answer: a walk mostly stays on one.
  platform::dev_t fLastDevice = 0;
  bool fLastReports = false;
  bool fLastKnown = false;
};

#endif  // MANAGER_FILE_SYSTEM_KINDS_H
