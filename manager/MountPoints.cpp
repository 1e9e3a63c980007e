#include "manager/MountPoints.h"

#include <algorithm>
#include <map>

namespace {

// The devices mounted at each path, in the list's order: a path keeps the
// stack of its mounts, the last one the one it leads to.
std::map<std::string, std::vector<platform::dev_t>> stacks_of(
    const std::vector<platform::mount_point>& points) {
  std::map<std::string, std::vector<platform::dev_t>> stacks;
  for (const platform::mount_point& point : points)
    stacks[point.path].push_back(point.device);
  return stacks;
}

}  // namespace

std::vector<std::string> MountPoints::Update(
    const std::vector<platform::mount_point>& now) {
  const auto before = stacks_of(fPoints);
  const auto after = stacks_of(now);
  std::vector<std::string> changed;
  // Both maps are ordered by path, so a path comes before those below it.
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      changed.push_back(b->first);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      changed.push_back(a->first);
      ++a;
    } else {
      if (a->second != b->second)
        changed.push_back(a->first);
      ++a;
      ++b;
    }
  }
  fPoints = now;
  return changed;
}

void MountPoints::Reset(const std::vector<platform::mount_point>& now) {
  fPoints = now;
}
