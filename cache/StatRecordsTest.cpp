/*
 * Pins down which fields each stat comparison looks at. Every row changes one field of a copy of a
 * common base record and states the expected answer of all three functions, so a field dropped
 * from a comparison, or wrongly added to one, fails under that field's name.
 */
#include "cache/StatRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

platform::full_stat base_record() {
  platform::full_stat st;
  // Clears the fields not set below as well, so that two base records agree in everything and a
  // row that sets such a field to 1 really changes it.
  std::memset(&st, 0, sizeof(st));
  st.st_dev_major = 8;
  st.st_dev_minor = 3;
  st.st_ino = 77;
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = 1;
  st.st_size = 10;
  return st;
}

// Each field changed alone, and which comparisons still hold.
TEST(StatRecordsTest, EachComparisonLooksAtItsFields) {
  struct Case {
    const char* field;
    std::function<void(platform::full_stat*)> change;
    bool fileType;
    bool node;
    bool record;
  };
  // The device and inode rows break same_node but not same_record, which leaves identity out. The
  // file type row breaks all three, since the type is part of the mode and same_node asks
  // same_file_type too. A new field in same_record needs a row here.
  const Case kCases[] = {
      {"nothing", [](platform::full_stat*) {}, true, true, true},
      {"device major", [](platform::full_stat* st) { st->st_dev_major = 9; },
       true, false, true},
      {"device minor", [](platform::full_stat* st) { st->st_dev_minor = 4; },
       true, false, true},
      {"inode", [](platform::full_stat* st) { st->st_ino = 78; }, true, false, true},
      {"file type",
       [](platform::full_stat* st) { st->st_mode = S_IFLNK | 0644; }, false,
       false, false},
      {"permissions", [](platform::full_stat* st) { st->st_mode = S_IFREG | 0600; },
       true, true, false},
      {"links", [](platform::full_stat* st) { st->st_nlink = 2; }, true, true,
       false},
      {"owner", [](platform::full_stat* st) { st->st_uid = 1; }, true, true, false},
      {"group", [](platform::full_stat* st) { st->st_gid = 1; }, true, true, false},
      {"size", [](platform::full_stat* st) { st->st_size = 11; }, true, true, false},
      {"device node major",
       [](platform::full_stat* st) { st->st_rdev_major = 1; }, true, true,
       false},
      {"device node minor",
       [](platform::full_stat* st) { st->st_rdev_minor = 1; }, true, true,
       false},
      {"blocks", [](platform::full_stat* st) { st->st_blocks = 8; }, true,
       true, false},
      {"block size", [](platform::full_stat* st) { st->st_blksize = 512; },
       true, true, false},
      {"birth time known",
       [](platform::full_stat* st) { st->st_flags = platform::kBirthTimeKnown; },
       true, true, false},
      {"modification", [](platform::full_stat* st) { st->st_mtim.tv_nsec = 1; }, true,
       true, false},
      {"change", [](platform::full_stat* st) { st->st_ctim.tv_sec = 1; }, true, true,
       false},
      {"creation", [](platform::full_stat* st) { st->st_btim.tv_nsec = 1; }, true, true,
       false},
      {"access", [](platform::full_stat* st) { st->st_atim.tv_sec = 1; }, true, true,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    platform::full_stat a = base_record();
    platform::full_stat b = base_record();
    // Only b is changed; both records are built afresh for each row, so no change carries over
    // into the next.
    c.change(&b);
    EXPECT_EQ(c.fileType, same_file_type(a, b));
    EXPECT_EQ(c.node, same_node(a, b));
    EXPECT_EQ(c.record, same_record(a, b));
  }
}

}  // namespace
