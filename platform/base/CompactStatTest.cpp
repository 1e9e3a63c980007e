/*
 * Checks the compact record by round trips: a full record goes in through SetTo, comes out through
 * ToFull, and is compared byte for byte. A table of cases starts from one ordinary record and
 * changes a few fields each time, with values on both sides of each limit. A second test covers
 * the flag word that the record shares with its owner.
 */
#include "platform/base/CompactStat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// The earliest and the latest time 64-bit nanoseconds hold.
constexpr int64 kEarliestSecond = -9223372037;
// Together with the second above this is exactly INT64_MIN nanoseconds: -9223372037000000000 +
// 145224192 = -9223372036854775808.
constexpr uint32 kEarliestNanoseconds = 145224192;
constexpr int64 kLatestSecond = 9223372036;
// With kLatestSecond this makes 9223372036854775807 nanoseconds, which is INT64_MAX.
constexpr uint32 kLatestNanoseconds = 854775807;

platform::stat_time at(int64 seconds, uint32 nanoseconds) {
  platform::stat_time time;
  time.tv_sec = seconds;
  time.tv_nsec = nanoseconds;
  return time;
}

// A file as statx reports it on an ordinary disk, birth time known.
platform::full_stat ordinary_record() {
  platform::full_stat st;
  // same_bytes compares raw memory, so bytes not assigned below, such as the st_rdev numbers, need
  // a defined value.
  std::memset(&st, 0, sizeof(st));
  st.st_dev_major = 259;
  st.st_dev_minor = 3;
  st.st_ino = 0x123456789abcLL;
  st.st_mode = S_IFREG | 04755;
  st.st_nlink = 3;
  st.st_uid = 1000;
  // Close to the top of the unsigned range, so a group squeezed through a narrower type would be
  // noticed.
  st.st_gid = 0xfffffffe;
  // The inode, the size and the block count each exceed a signed 32-bit integer, so a field cut to
  // 32 bits would fail even the ordinary case.
  st.st_size = (1LL << 40) + 7;
  st.st_blocks = 1LL << 31;
  st.st_blksize = 4096;
  st.st_flags = platform::kBirthTimeKnown;
  st.st_atim = at(1700000000, 1);
  st.st_mtim = at(1700000001, 999999999);
  st.st_ctim = at(1700000002, 123456789);
  st.st_btim = at(1600000000, 987654321);
  return st;
}

bool same_bytes(const platform::full_stat& a, const platform::full_stat& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Each record given back byte for byte when the compact form holds it, and
// otherwise said not to be, with the identity and the file type kept.
TEST(CompactStatTest, RecordsComeBackExactlyOrAreSaidNotTo) {
  struct Case {
    const char* what;
    std::function<void(platform::full_stat*)> change;
    bool held;
  };
  const Case kCases[] = {
      {"an ordinary file", [](platform::full_stat*) {}, true},
      {"birth time unknown",
       [](platform::full_stat* st) {
         st->st_flags = 0;
         st->st_btim = at(0, 0);
       },
       true},
      {"the epoch, and the second before it",
       [](platform::full_stat* st) {
         st->st_mtim = at(0, 0);
         // This is -1 nanosecond in total, the case where from_nanoseconds has to borrow a second.
         // The time below has no nanoseconds and so is multiplied without the shift toward zero.
         st->st_ctim = at(-1, 999999999);
         st->st_atim = at(-1, 0);
       },
       true},
      {"a time before 1970 with odd nanoseconds",
       [](platform::full_stat* st) { st->st_mtim = at(-1234567890, 13579); },
       true},
      {"the earliest and the latest time held",
       [](platform::full_stat* st) {
         st->st_mtim = at(kEarliestSecond, kEarliestNanoseconds);
         st->st_btim = at(kLatestSecond, kLatestNanoseconds);
       },
       true},
      {"a nanosecond before the earliest",
       [](platform::full_stat* st) {
         // The multiplication still fits here. It is adding the rest, now -854775809, to
         // -9223372036000000000 that overflows.
         st->st_atim = at(kEarliestSecond, kEarliestNanoseconds - 1);
       },
       false},
      {"a nanosecond after the latest",
       [](platform::full_stat* st) {
         // Likewise only the addition overflows, by one, on the positive side.
         st->st_ctim = at(kLatestSecond, kLatestNanoseconds + 1);
       },
       false},
      {"year 1600 with odd nanoseconds",
       [](platform::full_stat* st) { st->st_mtim = at(-11676096000, 123456789); },
       false},
      {"year 2400 with odd nanoseconds",
       [](platform::full_stat* st) { st->st_btim = at(13569465600, 987654321); },
       false},
      {"the most negative second",
       [](platform::full_stat* st) { st->st_atim = at(INT64_MIN, 999999999); },
       false},
      {"the largest second",
       [](platform::full_stat* st) { st->st_ctim = at(INT64_MAX, 0); }, false},
      {"nanoseconds past one second",
       [](platform::full_stat* st) { st->st_mtim = at(5, 1000000000); }, false},
      {"the largest device numbers",
       [](platform::full_stat* st) {
         // Twelve and twenty bits, all set, fill the 32-bit encoded form completely, so a sign
         // extension on the way back would show.
         st->st_dev_major = 0xfff;
         st->st_dev_minor = 0xfffff;
         st->st_rdev_major = 0xfff;
         st->st_rdev_minor = 0xfffff;
       },
       true},
      {"the smallest device numbers",
       [](platform::full_stat* st) {
         st->st_dev_major = 0;
         st->st_dev_minor = 0;
         st->st_rdev_major = 0;
         st->st_rdev_minor = 0;
       },
       true},
      {"a character device",
       [](platform::full_stat* st) {
         st->st_mode = S_IFCHR | 0620;
         st->st_rdev_major = 136;
         st->st_rdev_minor = 0xfffff;
       },
       true},
      {"a device major past 12 bits",
       [](platform::full_stat* st) { st->st_dev_major = 0x1000; }, false},
      {"a device minor past 20 bits",
       [](platform::full_stat* st) { st->st_dev_minor = 0x100000; }, false},
      {"a device node's major past 12 bits",
       [](platform::full_stat* st) { st->st_rdev_major = 0x1103; }, false},
      {"a mode past 16 bits",
       [](platform::full_stat* st) { st->st_mode |= 0x10000; }, false},
      {"a flag past the record's 8 bits",
       [](platform::full_stat* st) { st->st_flags |= 0x100; }, false},
      {"the largest counts and identities",
       [](platform::full_stat* st) {
         // The extremes of each field's range. The block count takes the negative end to show that
         // its sign survives.
         st->st_ino = INT64_MAX;
         st->st_nlink = UINT32_MAX;
         st->st_uid = UINT32_MAX;
         st->st_size = INT64_MAX;
         st->st_blocks = INT64_MIN;
         st->st_blksize = UINT32_MAX;
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    platform::full_stat full = ordinary_record();
    c.change(&full);
    CompactStat compact;
    EXPECT_EQ(c.held, compact.SetTo(full));
    // Unpacked even when SetTo returned false, because the file type is checked in that case too.
    platform::full_stat back = compact.ToFull();
    // Bytes are compared only for a held record: a time that does not fit, for example, comes back
    // as zero.
    if (c.held) {
      EXPECT_TRUE(same_bytes(full, back));
    }
    // Compared as one device number and not as major and minor, so the check also applies to the
    // cases whose device numbers do not fit.
    EXPECT_EQ(platform::device_of(full), compact.Device());
    EXPECT_EQ(full.st_ino, compact.Inode());
    EXPECT_EQ(full.st_mode & S_IFMT, back.st_mode & S_IFMT);
  }
}

TEST(CompactStatTest, OwnerFlagsStayApartFromTheRecordsFlags) {
  platform::full_stat full = ordinary_record();
  CompactStat compact;
  // Set before SetTo, so that the test shows the flag surviving a record being stored over it.
  compact.SetOwnerFlag(0x8000, true);
  ASSERT_TRUE(compact.SetTo(full));
  EXPECT_TRUE(compact.HasOwnerFlag(0x8000));
  EXPECT_FALSE(compact.HasOwnerFlag(0x4000));
  EXPECT_TRUE(same_bytes(full, compact.ToFull()));

  // A second SetTo with no flags shows that the record's bits are replaced and not merged with the
  // earlier ones, while the owner's bit still stays.
  full.st_flags = 0;
  ASSERT_TRUE(compact.SetTo(full));
  EXPECT_TRUE(compact.HasOwnerFlag(0x8000));
  EXPECT_EQ(0u, compact.ToFull().st_flags);
  // Clearing the owner's bit must leave the record as it was, which the last comparison confirms.
  compact.SetOwnerFlag(0x8000, false);
  EXPECT_FALSE(compact.HasOwnerFlag(0x8000));
  EXPECT_TRUE(same_bytes(full, compact.ToFull()));
}

}  // namespace
