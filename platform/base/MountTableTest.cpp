/*
 * Checks the mount list parser on fixed lines, on the host's own list and on files in a scratch
 * tree. The first test drives parse_mount_line alone; the other two go through read_mount_points.
 * Expected devices come from encode_device or device_of, so both sides of a comparison use the
 * same encoding.
 */
#include "platform/base/MountTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/ScratchTree.h"

namespace {

using platform::mount_point;

TEST(MountTableTest, LinesGiveTheMountPointAndItsDevice) {
  // The path ending in \04 has only two digits after its backslash, so it is kept as written. In
  // 259:65537 the minor needs more than 16 bits but fits the 20 that are kept.
  struct Case {
    const char* line;
    bool parsed;
    const char* path;
    uint32 major, minor;
  } cases[] = {
      {"21 1 0:20 / / rw,relatime shared:1 - overlay overlay rw", true, "/",
       0, 20},
      {"36 21 8:3 /sub /mnt/with\\040space\\134x rw - ext4 /dev/sda3 rw",
       true, "/mnt/with space\\x", 8, 3},
      {"40 21 259:65537 / /tab\\011here rw - tmpfs none rw", true,
       "/tab\there", 259, 65537},
      {"41 21 0:50 / /ends\\04 rw - tmpfs none rw", true, "/ends\\04", 0, 50},
      {"", false, "", 0, 0},
      {"22 1 0-20 / / rw - proc proc rw", false, "", 0, 0},
      {"22 1 0:20 / relative rw - proc proc rw", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    mount_point point{"untouched", 7};
    EXPECT_EQ(c.parsed, platform::parse_mount_line(c.line, &point)) << c.line;
    if (!c.parsed)
      continue;
    EXPECT_EQ(c.path, point.path) << c.line;
    EXPECT_EQ(platform::encode_device(c.major, c.minor), point.device)
        << c.line;
  }
}

TEST(MountTableTest, TheHostsListHasTheRootsDevice) {
  std::vector<mount_point> points;
  ASSERT_EQ(B_OK, platform::read_mount_points(&points));
  platform::full_stat st;
  ASSERT_EQ(0, platform::lstat("/", &st));
  bool found = false;
  // Several mounts may sit at /, one over another, so one match among them is enough.
  for (const mount_point& point : points)
    found = found || (point.path == "/" && point.device == platform::device_of(st));
  EXPECT_TRUE(found);
}

TEST(MountTableTest, AListThatCannotBeReadLeavesThePointsAsTheyWere) {
  testsupport::ScratchTree tree;
  ASSERT_TRUE(tree.IsValid());
  // The entry put in beforehand shows whether the failed read touched the vector; the later
  // successful read replaces it, leaving two entries, not three.
  std::vector<mount_point> points{{"/kept", 1}};
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            platform::read_mount_points(&points, tree.Path("none").c_str()));
  ASSERT_EQ(1u, points.size());
  tree.MakeFile("list", "not a line\n30 1 0:7 / /a rw - tmpfs x rw\n"
                        "31 30 0:8 / /a/b rw - tmpfs y rw");
  ASSERT_EQ(B_OK,
            platform::read_mount_points(&points, tree.Path("list").c_str()));
  ASSERT_EQ(2u, points.size());
  EXPECT_EQ("/a", points[0].path);
  EXPECT_EQ("/a/b", points[1].path);
  EXPECT_EQ(platform::encode_device(0, 8), points[1].device);
}

}  // namespace
