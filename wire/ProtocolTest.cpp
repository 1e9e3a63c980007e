/*
 * Pins the wire format's record sizes, name offsets, command numbers and port name to literal
 * values, so that a change to the layout fails a test. The checks are all EXPECTs, so one run
 * reports every mismatch.
 */
#include "wire/Protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ProtocolTest, DirentSizeRoundsNameAndTerminatorToFourBytes) {
  // The name starts at byte 26 of a dirent and at 144 of a full one. One byte: 26 + 1 + 1 is 28
  // already, while 144 + 2 = 146 is padded to 148. The lengths sit on both sides of a step: 5
  // still fits 32, 6 needs 33 and so takes 36.
  struct Case {
    size_t nameLength;
    int32 size;
    int32 fullSize;
  } cases[] = {
      {1, 28, 148},  {2, 32, 148},  {3, 32, 148},    {4, 32, 152},
      {5, 32, 152},  {6, 36, 152},  {9, 36, 156},    {10, 40, 156},
      {255, 284, 400},
  };
  for (const Case& c : cases) {
    std::string name(c.nameLength, 'n');
    EXPECT_EQ(get_dirent_size(name.c_str()), c.size) << c.nameLength;
    EXPECT_EQ(get_full_dirent_size(name.c_str()), c.fullSize) << c.nameLength;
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
  EXPECT_EQ(kReadDirFullCommand, 0x4f530002);
  EXPECT_EQ(kStatManyCommand, 0x4f530003);
  EXPECT_EQ(sizeof(full_reply_header), 8u);
  EXPECT_EQ(kFullDirentNameOffset, 144u);
  EXPECT_EQ(sizeof(stat_many_record), 116u);
  EXPECT_EQ(kReadTreeCommand, 0x4f530008);
  EXPECT_EQ(sizeof(tree_reply_header), 16u);
  EXPECT_EQ(kTreeDirectoryPathOffset, 12u);
  // "." takes 12 + 2 bytes, padded to 16; "a/bc" 12 + 5, padded to 20.
  EXPECT_EQ(get_tree_directory_size(1), 16u);
  EXPECT_EQ(get_tree_directory_size(4), 20u);
  // The longest path that still fits 16: 12 + 3 + 1 needs no padding.
  EXPECT_EQ(get_tree_directory_size(3), 16u);
  EXPECT_STREQ(OSTREVEL_PORT_NAME, "ostrevel_port");
}

}  // namespace
