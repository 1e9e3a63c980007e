// The mount points the node manager last read, and the paths a new reading
// shows changed: where a mount was made or ended, or now names another
// device. No lock: the monitoring processor owns it.
#ifndef MANAGER_MOUNT_POINTS_H
#define MANAGER_MOUNT_POINTS_H

#include <string>
#include <vector>

#include "platform/base/MountTable.h"

class MountPoints {
 public:
  // Takes `now` as the mounts, and returns the paths whose mounts are not
  // those of the reading before (each once, a path above the paths below
  // it). Everything is a change at the first reading after Reset.
  std::vector<std::string> Update(const std::vector<platform::mount_point>& now);
  // Takes `now` as the mounts without telling a change.
  void Reset(const std::vector<platform::mount_point>& now);

 private:
  // The paths, each with the devices mounted there in the list's order.
  std::vector<platform::mount_point> fPoints;
};

#endif  // MANAGER_MOUNT_POINTS_H
