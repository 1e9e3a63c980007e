/*
 * Feeds one MountPoints a chain of mount lists, each case compared with the list the case before
 * it left, so the cases depend on their order.
 */
#include "manager/MountPoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Points = std::vector<platform::mount_point>;
using Paths = std::vector<std::string>;

TEST(MountPointsTest, TheChangedPathsAreThoseWhoseMountsDiffer) {
  MountPoints points;
  points.Reset({{"/", 1}, {"/proc", 2}, {"/tmp", 3}});
  struct Case {
    const char* what;
    // A path may repeat: device 9, then 10 at /tmp/t/m is one stack, reported once.
    Points now;
    // In path order, so device 3 moving from /tmp to /srv gives /srv first.
    Paths changed;
  } cases[] = {
      {"nothing", {{"/", 1}, {"/proc", 2}, {"/tmp", 3}}, {}},
      {"a mount made",
       {{"/", 1}, {"/proc", 2}, {"/tmp", 3}, {"/tmp/t/m", 9}},
       {"/tmp/t/m"}},
      {"a mount over it", 
       {{"/", 1}, {"/proc", 2}, {"/tmp", 3}, {"/tmp/t/m", 9}, {"/tmp/t/m", 10}},
       {"/tmp/t/m"}},
      {"the upper one ended",
       {{"/", 1}, {"/proc", 2}, {"/tmp", 3}, {"/tmp/t/m", 9}},
       {"/tmp/t/m"}},
      {"ended, and another device at a path",
       {{"/", 1}, {"/proc", 4}, {"/tmp", 3}},
       {"/proc", "/tmp/t/m"}},
      {"moved", {{"/", 1}, {"/proc", 4}, {"/srv", 3}}, {"/srv", "/tmp"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.changed, points.Update(c.now)) << c.what;
}

}  // namespace
