#include "cache/StatRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

platform::stat base_record() {
  platform::stat st;
  std::memset(&st, 0, sizeof(st));
  st.st_dev = 3;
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
    std::function<void(platform::stat*)> change;
    bool fileType;
    bool node;
    bool record;
  };
  const Case kCases[] = {
      {"nothing", [](platform::stat*) {}, true, true, true},
      {"device", [](platform::stat* st) { st->st_dev = 4; }, true, false, true},
      {"inode", [](platform::stat* st) { st->st_ino = 78; }, true, false, true},
      {"file type",
       [](platform::stat* st) { st->st_mode = S_IFLNK | 0644; }, false,
       false, false},
      {"permissions", [](platform::stat* st) { st->st_mode = S_IFREG | 0600; },
       true, true, false},
      {"links", [](platform::stat* st) { st->st_nlink = 2; }, true, true,
       false},
      {"owner", [](platform::stat* st) { st->st_uid = 1; }, true, true, false},
      {"group", [](platform::stat* st) { st->st_gid = 1; }, true, true, false},
      {"size", [](platform::stat* st) { st->st_size = 11; }, true, true, false},
      {"device node", [](platform::stat* st) { st->st_rdev = 1; }, true, true,
       false},
      {"modification", [](platform::stat* st) { st->st_mtime = 1; }, true,
       true, false},
      {"change", [](platform::stat* st) { st->st_ctime = 1; }, true, true,
       false},
      {"creation", [](platform::stat* st) { st->st_crtime = 1; }, true, true,
       false},
      {"access", [](platform::stat* st) { st->st_atime = 1; }, true, true,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    platform::stat a = base_record();
    platform::stat b = base_record();
    c.change(&b);
    EXPECT_EQ(c.fileType, same_file_type(a, b));
    EXPECT_EQ(c.node, same_node(a, b));
    EXPECT_EQ(c.record, same_record(a, b));
  }
}

}  // namespace
