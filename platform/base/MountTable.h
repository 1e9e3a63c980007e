// The mounts of the process's mount namespace as the host lists them: where
// each is and which device it is, so that a change of the mounts can be
// turned into the paths it covers.
#ifndef PLATFORM_BASE_MOUNT_TABLE_H
#define PLATFORM_BASE_MOUNT_TABLE_H

#include <string>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

namespace platform {

struct mount_point {
  std::string path;  // absolute, as the process's root sees it
  dev_t device;      // encoded as device_of() encodes a record's
};

// Reads the list at `path` (/proc/self/mountinfo) into `points`, in its
// order, a mount over another at the same place after it. The error of the
// read; a line that cannot be parsed is skipped. `points` is written only
// on B_OK.
status_t read_mount_points(std::vector<mount_point>* points,
                           const char* path = "/proc/self/mountinfo");

// One line of the list, its escapes (\040 for a space, ...) undone; false
// for a line that is not one.
bool parse_mount_line(const std::string& line, mount_point* point);

}  // namespace platform

#endif  // PLATFORM_BASE_MOUNT_TABLE_H
