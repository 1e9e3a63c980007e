/*
 * Checks the platform file-system calls against the host's own answers, with nodes made in a
 * scratch tree by plain libc calls. The record tests read a node once through statx and again
 * through platform::lstat, then compare the two field by field. The device-number and to_stat
 * tests need no nodes and run on fixed numbers. The later tests cover directory reading, link
 * reading, the translation of host errors, injected failures and the per-thread memory of
 * looked-up paths. Injected failures, call counts and remembered paths live outside the fixture,
 * so a test that depends on them sets them up itself.
 */
#include "platform/base/FileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/base/NodeRef.h"
#include "platform/base/RecentPaths.h"
#include "platform/base/Seams.h"
#include "testsupport/ScratchTree.h"

namespace {

// Gives each test a scratch tree of its own, since gtest builds a new fixture object for each one.
// Failures armed through the seams are not part of that object. TearDown therefore clears them, or
// a test that stops early at an ASSERT could leave one armed for the next test.
class FileSystemTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on paths of a tree that
  // was not created. TearDown still runs.
  void SetUp() override { ASSERT_TRUE(fTree.IsValid()); }
  void TearDown() override { platform::clear_failures(); }

  std::string Path(const char* name) const { return fTree.Path(name); }

  testsupport::ScratchTree fTree;
};

// The host's own view of a node, read with statx. The record is packed:
// its 64-bit fields are compared as copies, never bound by reference.
struct ::statx host_statx(const std::string& path) {
  // Zeroed first, so a failed statx leaves defined values to compare. The check below is an EXPECT
  // because gtest's ASSERT macros work only in functions that return void.
  struct ::statx host {};
  // AT_SYMLINK_NOFOLLOW makes this describe a link itself, as lstat does. Asking for STATX_BTIME
  // does not guarantee a birth time; callers must look at stx_mask.
  EXPECT_EQ(0, ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                       STATX_BASIC_STATS | STATX_BTIME, &host));
  return host;
}

// Reads the node three times: by statx, by the short lstat and by the full one. Nothing may touch
// the node in between, or the times and sizes would differ. A failed ASSERT leaves only this
// helper, so the caller goes on with its next case.
void expect_record_matches(const std::string& path, uint32 type) {
  struct ::statx host = host_statx(path);
  platform::stat st;
  ASSERT_EQ(0, platform::lstat(path.c_str(), &st)) << path;

  EXPECT_EQ(type, st.st_mode & S_IFMT);
  EXPECT_EQ(host.stx_mode, st.st_mode);
  // Put together by hand and not through encode_device, so that a mistake there cannot cancel
  // itself out. Device 8:1 gives 0x00800000 | 1 = 0x00800001. The cast is needed because a major
  // of 2048 or more sets the sign bit.
  EXPECT_EQ(static_cast<platform::dev_t>(
                (host.stx_dev_major << 20) | host.stx_dev_minor),
            st.st_dev);
  EXPECT_EQ(static_cast<platform::ino_t>(host.stx_ino), int64(st.st_ino));
  EXPECT_EQ(static_cast<int32>(host.stx_nlink), st.st_nlink);
  EXPECT_EQ(host.stx_uid, st.st_uid);
  EXPECT_EQ(host.stx_gid, st.st_gid);
  EXPECT_EQ(static_cast<int64>(host.stx_size), int64(st.st_size));
  EXPECT_EQ(static_cast<platform::dev_t>(
                (host.stx_rdev_major << 20) | host.stx_rdev_minor),
            st.st_rdev);
  EXPECT_EQ(host.stx_blksize, st.st_blksize);
  // The host's seconds are 64 bits wide and the record's are 32, so these comparisons hold as long
  // as the node's times fit an int32.
  EXPECT_EQ(host.stx_atime.tv_sec, st.st_atime);
  EXPECT_EQ(host.stx_mtime.tv_sec, st.st_mtime);
  EXPECT_EQ(host.stx_ctime.tv_sec, st.st_ctime);
  // The mask says whether the file system really supplied a birth time. Both branches are needed,
  // as that depends on where the scratch tree lies.
  if ((host.stx_mask & STATX_BTIME) != 0) {
    EXPECT_EQ(host.stx_btime.tv_sec, st.st_crtime);
  } else {
    EXPECT_EQ(std::min(host.stx_mtime.tv_sec, host.stx_ctime.tv_sec),
              st.st_crtime);
  }

  // The full record keeps every field as the host gives it, and the
  // 60-byte one is derived from it byte for byte.
  platform::full_stat full;
  // The type of the second argument picks the overload that fills the full record.
  ASSERT_EQ(0, platform::lstat(path.c_str(), &full)) << path;
  EXPECT_EQ(host.stx_dev_major, full.st_dev_major);
  EXPECT_EQ(host.stx_dev_minor, full.st_dev_minor);
  EXPECT_EQ(host.stx_ino, uint64(full.st_ino));
  EXPECT_EQ(uint32(host.stx_mode), full.st_mode);
  EXPECT_EQ(host.stx_nlink, full.st_nlink);
  EXPECT_EQ(host.stx_uid, full.st_uid);
  EXPECT_EQ(host.stx_gid, full.st_gid);
  EXPECT_EQ(host.stx_size, uint64(full.st_size));
  EXPECT_EQ(host.stx_blocks, uint64(full.st_blocks));
  EXPECT_EQ(host.stx_rdev_major, full.st_rdev_major);
  EXPECT_EQ(host.stx_rdev_minor, full.st_rdev_minor);
  EXPECT_EQ(host.stx_blksize, full.st_blksize);
  const struct {
    const char* name;
    struct ::statx_timestamp host;
    platform::stat_time record;
  } kTimes[] = {
      {"atime", host.stx_atime, full.st_atim},
      {"mtime", host.stx_mtime, full.st_mtim},
      {"ctime", host.stx_ctime, full.st_ctim},
  };
  // The three times share these two lines, so the name in the message is what tells which one
  // failed.
  for (const auto& t : kTimes) {
    EXPECT_EQ(t.host.tv_sec, t.record.tv_sec) << t.name;
    EXPECT_EQ(t.host.tv_nsec, t.record.tv_nsec) << t.name;
  }
  if ((host.stx_mask & STATX_BTIME) != 0) {
    EXPECT_EQ(platform::kBirthTimeKnown, full.st_flags);
    EXPECT_EQ(host.stx_btime.tv_sec, int64(full.st_btim.tv_sec));
    EXPECT_EQ(host.stx_btime.tv_nsec, full.st_btim.tv_nsec);
  } else {
    EXPECT_EQ(0u, full.st_flags);
    EXPECT_EQ(0, int64(full.st_btim.tv_sec));
    EXPECT_EQ(0u, full.st_btim.tv_nsec);
  }
  // A byte comparison is valid because the packed fields add up to exactly 60 bytes, with no
  // padding that could hold stray values.
  platform::stat derived = platform::to_stat(full);
  EXPECT_EQ(0, std::memcmp(&derived, &st, sizeof(st)));
}

TEST_F(FileSystemTest, RecordMatchesTheHostForEachKindOfNode) {
  // One check covers both calls: if open fails it returns -1, and close(-1) fails too.
  ASSERT_EQ(0, ::close(::open(Path("file").c_str(), O_CREAT | O_WRONLY, 0640)));
  ASSERT_EQ(0, ::truncate(Path("file").c_str(), 12345));
  ASSERT_EQ(0, ::mkdir(Path("dir").c_str(), 0750));
  ASSERT_EQ(0, ::symlink("some/target", Path("link").c_str()));
  ASSERT_EQ(0, ::mkfifo(Path("fifo").c_str(), 0600));

  const struct {
    const char* name;
    uint32 type;
  } kCases[] = {
      {"file", S_IFREG},
      {"dir", S_IFDIR},
      {"link", S_IFLNK},
      {"fifo", S_IFIFO},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_record_matches(Path(c.name), c.type);
  }

  platform::stat st;
  ASSERT_EQ(0, platform::lstat(Path("link").c_str(), &st));
  // The size of a symbolic link is the length of its target text: "some/target" has 11 characters.
  // The target need not exist.
  EXPECT_EQ(11, int64(st.st_size));  // the link itself, not its target
  ASSERT_EQ(0, platform::lstat(Path("file").c_str(), &st));
  EXPECT_EQ(12345, int64(st.st_size));
  EXPECT_EQ(1, st.st_nlink);
}

// The same record as lstat gives, of the node the links lead to.
TEST_F(FileSystemTest, StatFollowedGivesTheRecordOfTheTarget) {
  ASSERT_EQ(0, ::close(::open(Path("file").c_str(), O_CREAT | O_WRONLY, 0640)));
  ASSERT_EQ(0, ::truncate(Path("file").c_str(), 777));
  // Relative targets are resolved from the directory that holds the link, so these work whatever
  // the current directory is. "chain" reaches the file in two steps.
  ASSERT_EQ(0, ::symlink("file", Path("link").c_str()));
  ASSERT_EQ(0, ::symlink("link", Path("chain").c_str()));
  ASSERT_EQ(0, ::symlink("missing", Path("dangling").c_str()));
  platform::stat file;
  ASSERT_EQ(0, platform::lstat(Path("file").c_str(), &file));
  for (const char* name : {"file", "link", "chain"}) {
    SCOPED_TRACE(name);
    platform::stat st;
    ASSERT_EQ(0, platform::stat_followed(Path(name).c_str(), &st));
    EXPECT_EQ(0, std::memcmp(&file, &st, sizeof(st)));
  }
  platform::stat st;
  // The dangling link itself exists, so lstat would succeed on it; the error comes from following
  // it to the missing target.
  EXPECT_EQ(-1, platform::stat_followed(Path("dangling").c_str(), &st));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, errno);
}

// The file systems whose changes node monitoring never sees, and one that
// it sees (the scratch directory's own).
TEST_F(FileSystemTest, FileSystemsThatReportNoChangesAreTold) {
  const struct {
    std::string path;
    bool reports;
  } kCases[] = {
      {"/proc", false},
      {"/proc/self/fd", false},
      {"/sys", false},
      {fTree.Root(), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Starts as the opposite of the expected answer, so a call that returns B_OK without setting
    // it fails the test.
    bool reports = !c.reports;
    ASSERT_EQ(B_OK, platform::file_system_reports_changes(c.path.c_str(),
                                                          &reports));
    EXPECT_EQ(c.reports, reports);
  }
  bool reports = false;
  // Here the error is the return value itself, not -1 with errno. The flag must not have been
  // turned to true by the failing call.
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            platform::file_system_reports_changes(Path("missing").c_str(),
                                                  &reports));
  EXPECT_FALSE(reports);
}

TEST_F(FileSystemTest, CharacterDeviceRecordCarriesItsDeviceNumber) {
  platform::stat st;
  ASSERT_EQ(0, platform::lstat("/dev/null", &st));
  EXPECT_EQ(uint32(S_IFCHR), st.st_mode & S_IFMT);
  // On Linux /dev/null is device 1:3, which encodes as (1 << 20) | 3 = 0x00100003.
  EXPECT_EQ(platform::encode_device(makedev(1, 3)), st.st_rdev);
}

// Decoded, the number gives back what fitted the kernel's bits.
TEST(EncodeDeviceTest, MajorInHighTwelveBitsMinorInLowTwenty) {
  // For 259:3, 259 is 0x103, and shifted up by 20 bits it gives 0x10300000, plus 3. For major
  // 0x1001 the mask 0xfff leaves 1, so the result is 0x00100007.
  const struct {
    uint32 major;
    uint32 minor;
    uint32 encoded;
  } kCases[] = {
      {0, 0, 0x00000000},
      {0, 45, 0x0000002d},          // an anonymous device (tmpfs, proc)
      {8, 1, 0x00800001},           // sda1
      {259, 3, 0x10300003},         // an NVMe partition
      {253, 0xfffff, 0x0fdfffff},   // largest minor
      {0xfff, 0, 0xfff00000},       // largest major
      {0xfff, 0xfffff, 0xffffffff},
      {0x1001, 7, 0x00100007},      // a major past 12 bits keeps its low bits
      {1, 0x100005, 0x00100005},    // a minor past 20 bits keeps its low bits
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
    // Both overloads must agree. glibc's makedev has room for 32 bits of each part, so the
    // too-large values arrive here whole and it is encode_device that cuts them.
    EXPECT_EQ(static_cast<platform::dev_t>(c.encoded),
              platform::encode_device(makedev(c.major, c.minor)));
    platform::dev_t device = platform::encode_device(c.major, c.minor);
    EXPECT_EQ(static_cast<platform::dev_t>(c.encoded), device);
    EXPECT_EQ(c.major & 0xfff, platform::device_major(device));
    EXPECT_EQ(c.minor & 0xfffff, platform::device_minor(device));
  }
}

// What the 60-byte record cannot hold is clamped; without a birth time its
// creation time is the earlier of the modification and change times.
TEST(ToStatTest, DerivesTheShortRecordFromTheFullOne) {
  platform::full_stat full = {};
  full.st_dev_major = 259;
  full.st_dev_minor = 3;
  full.st_ino = 0x123456789aLL;
  full.st_mode = S_IFCHR | 0620;
  // 0x90000000 is 2415919104, above INT32_MAX, so the signed link count of the short record must
  // stop at 2147483647 and not turn negative.
  full.st_nlink = 0x90000000u;
  full.st_size = 1LL << 40;
  full.st_blocks = 8;
  full.st_rdev_major = 1;
  full.st_rdev_minor = 3;
  full.st_blksize = 4096;
  full.st_atim = {int64(INT32_MAX) + 5, 1};
  // Below INT32_MIN and earlier than the change time. It therefore sets both the clamped
  // modification time and, when no birth time is known, the creation time.
  full.st_mtim = {-(int64(1) << 40), 999999999};
  full.st_ctim = {1700000000, 5};
  full.st_btim = {1600000000, 7};

  const struct {
    const char* what;
    uint32 flags;
    int32 crtime;
  } kCases[] = {
      {"birth time known", platform::kBirthTimeKnown, 1600000000},
      {"no birth time", 0, INT32_MIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // st_btim keeps 1600000000 in both cases, which shows that the flag decides and not whether
    // the birth time is zero.
    full.st_flags = c.flags;
    platform::stat st = platform::to_stat(full);
    EXPECT_EQ(0x10300003, st.st_dev);
    EXPECT_EQ(0x123456789aLL, int64(st.st_ino));
    EXPECT_EQ(uint32(S_IFCHR | 0620), st.st_mode);
    EXPECT_EQ(INT32_MAX, st.st_nlink);
    EXPECT_EQ(1LL << 40, int64(st.st_size));
    EXPECT_EQ(0x00100003, st.st_rdev);
    EXPECT_EQ(4096u, st.st_blksize);
    EXPECT_EQ(INT32_MAX, st.st_atime);
    EXPECT_EQ(INT32_MIN, st.st_mtime);
    EXPECT_EQ(1700000000, st.st_ctime);
    EXPECT_EQ(c.crtime, st.st_crtime);
  }
}

TEST(EncodeDeviceTest, RealDevicesDoNotCollide) {
  std::set<platform::dev_t> seen;
  for (uint32 major : {0u, 1u, 7u, 8u, 252u, 253u, 259u, 511u, 4095u}) {
    // Includes the largest major and minor that fit, 4095 and 1048575, and values on both sides of
    // 256, where glibc's own layout splits the minor. An insert that finds the number already
    // present reports false.
    for (uint32 minor : {0u, 1u, 15u, 16u, 255u, 256u, 65535u, 1048575u})
      EXPECT_TRUE(seen.insert(platform::encode_device(makedev(major, minor)))
                      .second);
  }
}

TEST_F(FileSystemTest, ReaddirYieldsDotDotDotAndEveryName) {
  ASSERT_EQ(0, ::mkdir(Path("sub").c_str(), 0755));
  ASSERT_EQ(0, ::close(::open(Path("a").c_str(), O_CREAT | O_WRONLY, 0644)));
  ASSERT_EQ(0, ::symlink("a", Path("b").c_str()));

  platform::DIR* dir = platform::opendir(fTree.Root().c_str());
  ASSERT_NE(nullptr, dir);
  // A multiset keeps duplicates, so an entry yielded twice fails the comparison below just as a
  // missing one does.
  std::multiset<std::string> names;
  // A marker value: readdir returns NULL at the end, and an errno left as it was is what lets a
  // caller tell the end from a failure.
  errno = 1234;
  while (platform::dirent* entry = platform::readdir(dir))
    names.insert(entry->d_name);
  EXPECT_EQ(1234, errno);  // the end of the stream is not an error
  EXPECT_EQ(0, platform::closedir(dir));
  EXPECT_EQ((std::multiset<std::string>{".", "..", "a", "b", "sub"}), names);
}

TEST_F(FileSystemTest, ReadlinkCopiesTheTargetUnterminated) {
  std::string longTarget(1024, 'x');
  // Slashes at 100, 200 and so on up to 1000 keep each component of the target to at most 100
  // characters.
  for (size_t i = 100; i < longTarget.size(); i += 100)
    longTarget[i] = '/';
  ASSERT_EQ(0, ::symlink(longTarget.c_str(), Path("long").c_str()));
  ASSERT_EQ(0, ::symlink("t", Path("short").c_str()));

  char buffer[2048];
  // Filled with a character the targets do not contain, so a byte written past the returned
  // length, such as a terminator, shows up.
  std::memset(buffer, '#', sizeof(buffer));
  ASSERT_EQ(1024, platform::readlink(Path("long").c_str(), buffer,
                                     sizeof(buffer)));
  EXPECT_EQ(longTarget, std::string(buffer, 1024));
  EXPECT_EQ('#', buffer[1024]);

  // A short buffer takes the first bytes; an empty one takes none.
  EXPECT_EQ(10, platform::readlink(Path("long").c_str(), buffer, 10));
  buffer[0] = '#';
  // Linux's own readlink rejects a size of 0 with EINVAL, so the platform call has to give this
  // result itself.
  EXPECT_EQ(0, platform::readlink(Path("short").c_str(), buffer, 0));
  EXPECT_EQ('#', buffer[0]);
  EXPECT_EQ(1, platform::readlink(Path("short").c_str(), buffer, 1));
  EXPECT_EQ('t', buffer[0]);
}

TEST_F(FileSystemTest, HostErrorsArriveAsStatusCodes) {
  ASSERT_EQ(0, ::close(::open(Path("file").c_str(), O_CREAT | O_WRONLY, 0644)));
  // A link to itself. lstat on "loop" alone would succeed, so the case below uses "loop/x", which
  // forces the link to be followed.
  ASSERT_EQ(0, ::symlink("loop", Path("loop").c_str()));
  // 300 characters exceed the 255 that Linux allows for one name, while the path as a whole can
  // still be short enough.
  std::string tooLong = Path(std::string(300, 'n').c_str());

  platform::stat st;
  const struct {
    const char* what;
    std::string path;
    status_t expected;
  } kLstatCases[] = {
      {"missing", Path("missing"), B_ENTRY_NOT_FOUND},
      {"through a file", Path("file/x"), B_NOT_A_DIRECTORY},
      {"through a loop", Path("loop/x"), B_LINK_LIMIT},
      {"name too long", tooLong, B_NAME_TOO_LONG},
  };
  for (const auto& c : kLstatCases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call, so a code left by the case before cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(-1, platform::lstat(c.path.c_str(), &st));
    // Platform codes are negative, so a positive host errno passed on untranslated would not
    // match.
    EXPECT_EQ(c.expected, errno);
  }

  errno = 0;
  EXPECT_EQ(nullptr, platform::opendir(Path("file").c_str()));
  EXPECT_EQ(B_NOT_A_DIRECTORY, errno);
  errno = 0;
  EXPECT_EQ(nullptr, platform::opendir(Path("missing").c_str()));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, errno);

  char buffer[16];
  errno = 0;
  EXPECT_EQ(-1, platform::readlink(Path("file").c_str(), buffer,
                                   sizeof(buffer)));
  EXPECT_EQ(B_BAD_VALUE, errno);
  errno = 0;
  EXPECT_EQ(-1, platform::readlink(Path("missing").c_str(), buffer,
                                   sizeof(buffer)));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, errno);
}

TEST_F(FileSystemTest, SeamsFailTheCallsAndCountThem) {
  // The counts outlive a test, and TearDown clears only failures. They must be reset before the
  // first counted call for the totals at the end to hold.
  platform::reset_call_counts();
  ASSERT_EQ(0, ::symlink("t", Path("link").c_str()));
  platform::stat st;
  char buffer[8];

  platform::inject_failure(platform::Call::kLstat, B_IO_ERROR);
  platform::inject_failure(platform::Call::kOpendir, B_PERMISSION_DENIED);
  platform::inject_failure(platform::Call::kReadlink, B_NO_MEMORY);

  errno = 0;
  // The root exists and can be read, so this error can come only from the armed failure.
  EXPECT_EQ(-1, platform::lstat(fTree.Root().c_str(), &st));
  EXPECT_EQ(B_IO_ERROR, errno);
  errno = 0;
  EXPECT_EQ(nullptr, platform::opendir(fTree.Root().c_str()));
  EXPECT_EQ(B_PERMISSION_DENIED, errno);
  errno = 0;
  EXPECT_EQ(-1, platform::readlink(Path("link").c_str(), buffer, 8));
  EXPECT_EQ(B_NO_MEMORY, errno);

  // Each armed failure was used up by one call.
  EXPECT_EQ(0, platform::lstat(fTree.Root().c_str(), &st));
  platform::DIR* dir = platform::opendir(fTree.Root().c_str());
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(0, platform::closedir(dir));
  EXPECT_EQ(1, platform::readlink(Path("link").c_str(), buffer, 8));

  // Two for each call: the one that was made to fail and the one that went through. Injected
  // failures are counted as well.
  EXPECT_EQ(2, platform::call_count(platform::Call::kLstat));
  EXPECT_EQ(2, platform::call_count(platform::Call::kOpendir));
  EXPECT_EQ(2, platform::call_count(platform::Call::kReadlink));
}

TEST_F(FileSystemTest, LstatRemembersRecentPathsPerThread) {
  ASSERT_EQ(0, ::mkdir(Path("dir").c_str(), 0755));
  platform::stat st;
  ASSERT_EQ(0, platform::lstat(Path("dir").c_str(), &st));
  // Device and inode number together are the key under which lstat's path can be found again.
  node_ref dirRef(st.st_dev, st.st_ino);

  std::string path;
  ASSERT_TRUE(platform::recent_path(dirRef, &path));
  EXPECT_EQ(Path("dir"), path);

  // A relative path is remembered as an absolute one.
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, ::chdir(fTree.Root().c_str()));
  // The result is kept and checked after the directory is restored. The current directory belongs
  // to the whole process, and an ASSERT failing here would leave later tests inside a scratch tree
  // that is going away.
  int lstatResult = platform::lstat("dir", &st);
  ASSERT_EQ(0, ::chdir(cwd));
  ASSERT_EQ(0, lstatResult);
  ASSERT_TRUE(platform::recent_path(dirRef, &path));
  EXPECT_EQ(Path("dir"), path);

  // Another thread has its own memory.
  bool foundElsewhere = true;
  // The thread is joined before its result is read. The flag starts as true, so only a lookup that
  // really found nothing passes.
  std::thread([&] {
    std::string other;
    foundElsewhere = platform::recent_path(dirRef, &other);
  }).join();
  EXPECT_FALSE(foundElsewhere);

  // A failed lookup is not remembered; many later lookups push it out.
  EXPECT_EQ(-1, platform::lstat(Path("missing").c_str(), &st));
  EXPECT_TRUE(platform::recent_path(dirRef, &path));
  // Each round looks up a new node, so 200 different entries compete with the directory's. The
  // number only has to exceed what the memory holds; the exact limit is not checked.
  for (int i = 0; i < 200; i++) {
    std::string name = "f" + std::to_string(i);
    ASSERT_EQ(0, ::close(::open(Path(name.c_str()).c_str(),
                                O_CREAT | O_WRONLY, 0644)));
    ASSERT_EQ(0, platform::lstat(Path(name.c_str()).c_str(), &st));
  }
  EXPECT_FALSE(platform::recent_path(dirRef, &path));
  // st still holds the record of the last file looked up, f199, so the newest entry must have
  // survived.
  ASSERT_TRUE(platform::recent_path(node_ref(st.st_dev, st.st_ino), &path));
  EXPECT_EQ(Path("f199"), path);
}

}  // namespace
