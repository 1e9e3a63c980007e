/*
 * Pins the wire layout: record lengths around the rounding boundaries, fixed struct sizes, command
 * numbers and the port's name.
 */
#include "server/Protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ProtocolTest, DirentSizeRoundsNameAndTerminatorToFourBytes) {
  // The name starts at 26: five characters and the NUL end at exactly 32, while six end at 33 and
  // round up to 36.
  struct Case {
    size_t nameLength;
    int32 size;
  } cases[] = {
      {1, 28}, {2, 32}, {5, 32}, {6, 36}, {9, 36}, {10, 40}, {255, 284},
  };
  for (const Case& c : cases) {
    std::string name(c.nameLength, 'n');
    EXPECT_EQ(get_dirent_size(name.c_str()), c.size) << c.nameLength;
    EXPECT_EQ(get_dirent_size(name.c_str()) % 4, 0);
  }
  EXPECT_EQ(get_dirent_size("."), 28);
  EXPECT_EQ(get_dirent_size(".."), 32);
}

TEST(ProtocolTest, RecordSizesAndCommands) {
  EXPECT_EQ(sizeof(ostrevel_request), 1032u);
  EXPECT_EQ(sizeof(stat_reply), 64u);
  EXPECT_EQ(kEmptyReadDirReplySize, 16u);
  EXPECT_EQ(kReadDirReplyHeaderSize, 12u);
  EXPECT_EQ(kDirentNameOffset, 26u);
  EXPECT_EQ(kStatCommand, 0);
  EXPECT_EQ(kReadDirCommand, 1);
  EXPECT_STREQ(OSTREVEL_PORT_NAME, "ostrevel_port");
}

}  // namespace
