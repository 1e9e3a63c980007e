/*
 * Checks the replies of the request handlers byte for byte, from the offsets a client would use,
 * against what lstat says of real files in a scratch tree. The plain stat and read-directory
 * replies also pass through a port before they are decoded. The full-record, many-stats and
 * read-tree replies are taken straight from the handler's buffer. The handlers run under the lock
 * of the one default node manager, so what a first request leaves in the cache decides what a
 * second must read. Tests therefore order their lookups, invalidations and injected failures with
 * care.
 */
#include "server/RequestHandlers.h"

#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/Node.h"
#include "manager/ManagerTestEnvironment.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/FileSystem.h"
#include "platform/kernel/OS.h"
#include "platform/base/Seams.h"
#include "resolver/PathResolver.h"
#include "testsupport/ScratchTree.h"

namespace {

// Registered while statics are initialised, before any test runs. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ManagerTestEnvironment);

// Copies the value out, since a field need not be aligned for its type: the inode number of a
// listing's first record is at byte 12 + 8 = 20. There is no bounds check, so the caller makes
// sure first that offset + sizeof(T) lies within the body.
template <typename T>
T field(const std::vector<uint8>& body, size_t offset) {
  T value;
  memcpy(&value, body.data() + offset, sizeof(value));
  return value;
}

class RequestHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fTree.IsValid());
    // Room for one message is enough, because Ask reads each reply back before it returns.
    fReplyPort = create_port(1, nullptr);
    ASSERT_GT(fReplyPort, 0);
  }
  void TearDown() override {
    delete_port(fReplyPort);
    // A failure that a test injected and no call met would otherwise strike in a later test.
    platform::clear_failures();
  }

  std::string Path(const std::string& relative) const {
    return fTree.Path(relative);
  }
  void MakeFile(const std::string& relative) { fTree.MakeFile(relative, "x"); }

  // Runs a handler as the request loop does and gives the body of its reply.
  std::vector<uint8> Ask(int32 command, const std::string& path) {
    // Zeroed, and the copy below leaves out the last byte, so the path is terminated within the
    // record as the handlers require, even when it had to be shortened.
    ostrevel_request request = {};
    request.reply_port = fReplyPort;
    request.command = command;
    strncpy(request.path, path.c_str(), sizeof(request.path) - 1);
    std::vector<uint8> reply;
    {
      // The lock covers the building of the reply alone. It is released before the port is
      // written, as the request loop does it.
      BAutolock locker(NodeManager::GetDefault());
      if (command == kStatCommand)
        make_stat_reply(request, &reply);
      else
        make_read_dir_reply(request, &reply);
    }
    EXPECT_EQ(write_port(fReplyPort, 0, reply.data(), reply.size()), B_OK);
    // Waits ten seconds at most (the timeout is in microseconds), so a reply that never arrives
    // fails the test instead of hanging it.
    ssize_t size = port_buffer_size_etc(fReplyPort, B_RELATIVE_TIMEOUT,
                                        10000000);
    EXPECT_GE(size, 0);
    // A method that returns a value cannot use ASSERT, so a failed wait gives an empty body, which
    // the callers' checks of the size then catch.
    if (size < 0)
      return {};
    // One byte more than the message needs: a read that fills more than the size announced shows
    // up in the count below, which an exact buffer would hide by cutting the message.
    std::vector<uint8> body(size_t(size) + 1);
    int32 code = -1;
    ssize_t read = read_port(fReplyPort, &code, body.data(), body.size());
    EXPECT_EQ(read, size);
    EXPECT_EQ(code, 0);
    body.resize(size_t(size));
    return body;
  }

  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
  // GoogleTest calls TearDown even when SetUp stops at an ASSERT, so the id has a definite value
  // before a port exists.
  port_id fReplyPort = -1;
};

TEST_F(RequestHandlersTest, StatAnswersTheRecordOfTheFinalTarget) {
  MakeFile("file");
  fTree.MakeLink("file", "link");
  platform::stat expected;
  ASSERT_EQ(platform::lstat(Path("file").c_str(), &expected), 0);

  // Both names are held against the record of "file", so an answer describing the link itself
  // would fail on its inode number and mode.
  for (const char* name : {"file", "link"}) {
    std::vector<uint8> body = Ask(kStatCommand, Path(name));
    ASSERT_EQ(body.size(), 64u) << name;
    EXPECT_EQ(field<status_t>(body, 0), B_OK);
    platform::stat st;
    memcpy(&st, body.data() + 4, sizeof(st));
    EXPECT_EQ(st.st_dev, expected.st_dev);
    EXPECT_EQ(int64(st.st_ino), int64(expected.st_ino));
    EXPECT_EQ(st.st_mode, expected.st_mode);
    EXPECT_EQ(int64(st.st_size), int64(expected.st_size));
  }
}

// A failed reply keeps the full size of its kind, 64 bytes for a stat and 16 for a listing, with
// everything after the status zero. For a listing of "file" that is B_NOT_A_DIRECTORY in bytes 0
// to 3 and zeros in bytes 4 to 15.
TEST_F(RequestHandlersTest, FailedRepliesCarryZeroBytes) {
  MakeFile("file");
  fTree.MakeLink("missing", "dangling");
  struct Case {
    int32 command;
    std::string path;
    status_t status;
    size_t size;
  } cases[] = {
      {kStatCommand, Path("missing"), B_ENTRY_NOT_FOUND, 64},
      {kStatCommand, Path("dangling"), B_ENTRY_NOT_FOUND, 64},
      {kStatCommand, "relative", B_BAD_VALUE, 64},
      {kStatCommand, "", B_BAD_VALUE, 64},
      {kReadDirCommand, Path("file"), B_NOT_A_DIRECTORY, 16},
      {kReadDirCommand, Path("missing"), B_ENTRY_NOT_FOUND, 16},
      {kReadDirCommand, Path("file/below"), B_ENTRY_NOT_FOUND, 16},
  };
  for (const Case& c : cases) {
    std::vector<uint8> body = Ask(c.command, c.path);
    ASSERT_EQ(body.size(), c.size) << c.path;
    EXPECT_EQ(field<status_t>(body, 0), c.status) << c.path;
    for (size_t i = 4; i < body.size(); i++)
      ASSERT_EQ(body[i], 0) << c.path << " byte " << i;
  }
}

TEST_F(RequestHandlersTest, ListingHasTheRecordsOfTheCacheList) {
  fTree.MakeDirectory("d");
  MakeFile("d/sixsix");
  // Looked up first, so these take the front of the list in this order.
  Ask(kStatCommand, Path("d/."));
  Ask(kStatCommand, Path("d/.."));
  Ask(kStatCommand, Path("d/sixsix"));

  platform::stat dir, parent, file;
  ASSERT_EQ(platform::lstat(Path("d").c_str(), &dir), 0);
  ASSERT_EQ(platform::lstat(fTree.Root().c_str(), &parent), 0);
  ASSERT_EQ(platform::lstat(Path("d/sixsix").c_str(), &file), 0);

  std::vector<uint8> body = Ask(kReadDirCommand, Path("d"));
  // Twelve bytes come before the records and four after them. A record is 26 bytes, the name and
  // its NUL, rounded up to a multiple of four: "." takes 27, so 28; ".." takes 29, so 32; "sixsix"
  // takes 33, so 36. The records thus begin at 12, 40 and 72, and the last ends at 108.
  ASSERT_EQ(body.size(), 16u + 28 + 32 + 36);
  EXPECT_EQ(field<status_t>(body, 0), B_OK);
  EXPECT_EQ(field<int32>(body, 4), 3);
  EXPECT_EQ(field<int32>(body, 8), 0);

  struct Record {
    size_t offset;
    uint16 reclen;
    const char* name;
    const platform::stat* node;
  } records[] = {
      {12, 28, ".", &dir},
      {40, 32, "..", &parent},
      {72, 36, "sixsix", &file},
  };
  for (const Record& r : records) {
    // The first device and inode pair is the entry's own node, the second that of the directory
    // listed. For ".." the first pair is the scratch root and the second is still "d".
    EXPECT_EQ(field<platform::dev_t>(body, r.offset), r.node->st_dev);
    EXPECT_EQ(field<platform::dev_t>(body, r.offset + 4), dir.st_dev);
    EXPECT_EQ(field<platform::ino_t>(body, r.offset + 8), int64(r.node->st_ino));
    EXPECT_EQ(field<platform::ino_t>(body, r.offset + 16), int64(dir.st_ino));
    EXPECT_EQ(field<uint16>(body, r.offset + 24), r.reclen);
    size_t length = strlen(r.name);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body.data()) + r.offset + 26,
                          length),
              r.name);
    // The terminator and the padding after it must be zero. For ".." that is bytes 28 to 31 of its
    // record.
    for (size_t i = r.offset + 26 + length; i < r.offset + r.reclen; i++)
      EXPECT_EQ(body[i], 0) << r.name << " byte " << i;
  }
  EXPECT_EQ(field<int32>(body, 108), 0);
}

TEST_F(RequestHandlersTest, SecondListingReadsNoFileSystem) {
  fTree.MakeDirectory("d");
  for (const char* name : {"a", "b", "c", "d", "e"})
    MakeFile(std::string("d/") + name);
  std::vector<uint8> first = Ask(kReadDirCommand, Path("d"));
  ASSERT_EQ(field<status_t>(first, 0), B_OK);
  // The five files, "." and "..".
  ASSERT_EQ(field<int32>(first, 4), 7);

  // Reset after the first listing, so the counts are those of the second alone. Comparing the
  // bodies as well shows that the cache gives the same records in the same order.
  platform::reset_call_counts();
  std::vector<uint8> second = Ask(kReadDirCommand, Path("d"));
  EXPECT_EQ(platform::call_count(platform::Call::kOpendir), 0);
  EXPECT_EQ(platform::call_count(platform::Call::kLstat), 0);
  EXPECT_EQ(second, first);
}

// An error of the file system is the status; the server's own want of
// descriptors leaves the listing to the kernel.
TEST_F(RequestHandlersTest, ListingErrorOfTheFileSystemIsTheStatus) {
  const struct {
    status_t failure;
    status_t status;
  } cases[] = {{B_PERMISSION_DENIED, B_PERMISSION_DENIED},
               {B_NO_MORE_FDS, B_NOT_CACHED}};
  for (const auto& c : cases) {
    // Each case needs a directory of its own that nothing has read, since a listing answered from
    // the cache would not reach the injected opendir failure.
    const std::string d = "d" + std::to_string(c.failure & 0xff);
    fTree.MakeDirectory(d);
    platform::inject_failure(platform::Call::kOpendir, c.failure);
    std::vector<uint8> body = Ask(kReadDirCommand, Path(d));
    ASSERT_EQ(body.size(), 16u);
    EXPECT_EQ(field<status_t>(body, 0), c.status);
    // The count is zero although the directory exists: a failed listing gives no partial one.
    EXPECT_EQ(field<int32>(body, 4), 0);

    // The directory stays unread, and the next listing reads it.
    body = Ask(kReadDirCommand, Path(d));
    EXPECT_EQ(field<status_t>(body, 0), B_OK);
    EXPECT_EQ(field<int32>(body, 4), 2);
  }
}

TEST_F(RequestHandlersTest, StatRefreshErrorIsTheStatus) {
  MakeFile("file");
  // Brings the node into the cache, so that the block below finds it and can mark its record
  // stale.
  ASSERT_EQ(field<status_t>(Ask(kStatCommand, Path("file")), 0), B_OK);
  {
    BAutolock locker(NodeManager::GetDefault());
    platform::stat st;
    ASSERT_EQ(platform::lstat(Path("file").c_str(), &st), 0);
    Node* node = NodeManager::GetDefault()->GetNode(
        node_ref(st.st_dev, st.st_ino));
    ASSERT_NE(node, nullptr);
    node->MarkStatInvalid();
  }
  // Injected after the test's own lstat above, which leaves the refresh inside the next stat
  // request to meet the failure. The stale record must not be handed out in its place.
  platform::inject_failure(platform::Call::kLstat, B_IO_ERROR);
  std::vector<uint8> body = Ask(kStatCommand, Path("file"));
  ASSERT_EQ(body.size(), 64u);
  EXPECT_EQ(field<status_t>(body, 0), B_IO_ERROR);
  for (size_t i = 4; i < body.size(); i++)
    ASSERT_EQ(body[i], 0) << "byte " << i;
}

TEST_F(RequestHandlersTest, StatusRepliesHaveTheSizeOfTheirCommand) {
  std::vector<uint8> reply;
  // With the capacity reserved beforehand, an unchanged data pointer at the end proves that
  // neither reply allocated. A status reply can then still be made when memory has run out.
  reply.reserve(kMinReplyCapacity);
  const uint8* before = reply.data();
  for (int32 command : {kStatCommand, kReadDirCommand}) {
    make_status_reply(command, B_NAME_TOO_LONG, &reply);
    ASSERT_EQ(reply.size(), command == kStatCommand ? 64u : 16u);
    EXPECT_EQ(field<status_t>(reply, 0), B_NAME_TOO_LONG);
    for (size_t i = 4; i < reply.size(); i++)
      ASSERT_EQ(reply[i], 0) << "byte " << i;
  }
  EXPECT_EQ(reply.data(), before);
}

// --- The full-record requests ----------------------------------------

// A reply of the full-record requests, decoded as a client in another
// language would, from the offsets alone.
struct FullReply {
  // Neither default is a valid answer, as B_OK is 0 and no count is negative, so a body too short
  // to decode fails the caller's checks.
  status_t status = 1;
  int32 count = -1;
};

FullReply full_header(const std::vector<uint8>& body) {
  FullReply reply;
  EXPECT_GE(body.size(), 8u);
  if (body.size() >= 8) {
    reply.status = field<status_t>(body, 0);
    reply.count = field<int32>(body, 4);
  }
  return reply;
}

// Works on copies and compares whole records with memcmp, so a field added to the record later is
// covered without a change here.
void expect_same_full_record(const platform::full_stat& got,
                             const platform::full_stat& want,
                             const std::string& what) {
  // The access time moves when a test reads a file; all else is exact.
  platform::full_stat a = got;
  platform::full_stat b = want;
  a.st_atim = b.st_atim = platform::stat_time{};
  EXPECT_EQ(0, memcmp(&a, &b, sizeof(a))) << what;
}

platform::full_stat full_lstat(const std::string& path) {
  // Zeroed, so a failed lstat gives a record of zeros and not stray bytes, while the EXPECT
  // reports the failure.
  platform::full_stat st = {};
  EXPECT_EQ(platform::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class FullRequestsTest : public RequestHandlersTest {
 protected:
  // The reply `make` builds for a `command` request of `path`, under the
  // lock, into a reply that held a byte before.
  template <typename Make>
  std::vector<uint8> Build(Make make, int32 command, const std::string& path) {
    ostrevel_request request = {};
    request.reply_port = fReplyPort;
    request.command = command;
    strncpy(request.path, path.c_str(), sizeof(request.path) - 1);
    // The byte left in the buffer catches a handler that appends instead of replacing: the status
    // would then begin at byte 1 and the size would be one too many.
    std::vector<uint8> reply = {0xEE};
    BAutolock locker(NodeManager::GetDefault());
    make(request, &reply);
    return reply;
  }
  std::vector<uint8> ListFull(const std::string& path) {
    return Build(make_read_dir_full_reply, kReadDirFullCommand, path);
  }

  // `paths` is the request's path bytes, terminators included.
  std::vector<uint8> StatMany(const std::string& paths,
                              status_t cut = B_OK) {
    // The message begins with eight bytes, the command in the second four, and the paths follow
    // from byte 8. With no paths it is those eight bytes alone.
    std::vector<uint8> message(8, 0);
    int32 command = kStatManyCommand;
    memcpy(message.data() + 4, &command, sizeof(command));
    message.insert(message.end(), paths.begin(), paths.end());
    std::vector<uint8> reply = {0xEE};
    BAutolock locker(NodeManager::GetDefault());
    make_stat_many_reply(message.data(), message.size(), cut, &reply);
    return reply;
  }

  // Sets a time with nanoseconds that a whole-second record would lose.
  void SetTimes(const std::string& relative, int64 seconds, long nanoseconds) {
    // Sets access and modification time alike. AT_SYMLINK_NOFOLLOW changes a link's own times,
    // without which a link could not be told from its target by time.
    struct timespec times[2] = {{seconds, nanoseconds},
                                {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(relative).c_str(), times,
                        AT_SYMLINK_NOFOLLOW),
              0);
  }
};

TEST_F(FullRequestsTest, ListingCarriesEachEntrysOwnRecord) {
  fTree.MakeDirectory("d");
  MakeFile("d/file");
  fTree.MakeLink("file", "d/link");
  fTree.MakeDirectory("d/sub");
  SetTimes("d/file", 1600000000, 123456789);
  SetTimes("d/link", 1500000000, 987654321);

  std::vector<uint8> body = ListFull(Path("d"));
  FullReply header = full_header(body);
  ASSERT_EQ(header.status, B_OK);
  ASSERT_EQ(header.count, 5);

  // The path whose lstat each entry must match. "link" stands for the link itself here, unlike in
  // a stat request, which follows it.
  std::map<std::string, std::string> paths = {
      {".", Path("d")}, {"..", fTree.Root()}, {"file", Path("d/file")},
      {"link", Path("d/link")}, {"sub", Path("d/sub")}};
  platform::full_stat directory = full_lstat(Path("d"));
  size_t offset = 8;
  std::set<std::string> seen;
  for (int32 i = 0; i < header.count; i++) {
    // Checked before the record's length is read, so that a count too high for the body stops the
    // test and does not read past its end.
    ASSERT_LE(offset + kFullDirentNameOffset + 1, body.size());
    uint16 reclen = field<uint16>(body, offset + 24);
    ASSERT_EQ(reclen % 4, 0);
    ASSERT_LE(offset + reclen, body.size());
    const char* name =
        reinterpret_cast<const char*>(body.data()) + offset + 144;
    // The search stops at the record's end; a length below that limit means that the name's NUL
    // lies within the record.
    size_t length = strnlen(name, reclen - 144);
    ASSERT_LT(length, size_t(reclen - 144));
    std::string entry(name, length);
    ASSERT_EQ(paths.count(entry), 1u) << entry;
    seen.insert(entry);
    EXPECT_EQ(reclen, get_full_dirent_size(entry.c_str()));
    for (size_t at = offset + 144 + length; at < offset + reclen; at++)
      EXPECT_EQ(body[at], 0) << entry << " padding byte " << at;
    // The layout of a full record as checked here: its length at 24, two zero bytes at 26, the
    // entry's status at 28, the full stat at 32 and the name at 144.
    EXPECT_EQ(field<uint16>(body, offset + 26), 0) << entry;
    EXPECT_EQ(field<status_t>(body, offset + 28), B_OK) << entry;

    platform::full_stat want = full_lstat(paths[entry]);
    platform::full_stat got;
    memcpy(&got, body.data() + offset + 32, sizeof(got));
    expect_same_full_record(got, want, entry);
    EXPECT_EQ(field<platform::dev_t>(body, offset),
              platform::device_of(want));
    EXPECT_EQ(field<platform::ino_t>(body, offset + 8), want.st_ino);
    EXPECT_EQ(field<platform::dev_t>(body, offset + 4),
              platform::device_of(directory));
    EXPECT_EQ(field<platform::ino_t>(body, offset + 16), directory.st_ino);
    offset += reclen;
  }
  // The records fill the body exactly, with nothing after the last one, unlike the plain listing
  // with its four closing bytes.
  EXPECT_EQ(offset, body.size());
  // Five records and five different names seen: no entry is missing and none is given twice, since
  // a duplicate would leave the set smaller.
  EXPECT_EQ(seen.size(), paths.size());

  // The nanoseconds arrived, and the link is listed as the link.
  platform::full_stat file = full_lstat(Path("d/file"));
  EXPECT_EQ(file.st_mtim.tv_nsec, 123456789u);
  platform::full_stat link = full_lstat(Path("d/link"));
  EXPECT_EQ(link.st_mode & S_IFMT, uint32(S_IFLNK));
  EXPECT_EQ(link.st_mtim.tv_nsec, 987654321u);
}

TEST_F(FullRequestsTest, ListingOfAChangedFileGivesItsNewRecord) {
  fTree.MakeDirectory("d");
  MakeFile("d/file");
  ASSERT_EQ(full_header(ListFull(Path("d"))).status, B_OK);

  // The change within the same second: only the nanoseconds tell.
  SetTimes("d/file", 1600000000, 1);
  {
    BAutolock locker(NodeManager::GetDefault());
    platform::full_stat st = full_lstat(Path("d/file"));
    Node* node = NodeManager::GetDefault()->GetNode(
        node_ref(platform::device_of(st), st.st_ino));
    ASSERT_NE(node, nullptr);
    node->MarkStatInvalid();
  }
  // Changed again after the node was marked, so a value of 2 can come only from a read made for
  // the listing below, not from one made earlier.
  SetTimes("d/file", 1600000000, 2);
  std::vector<uint8> body = ListFull(Path("d"));
  ASSERT_EQ(full_header(body).status, B_OK);
  bool found = false;
  for (size_t offset = 8; offset < body.size();
       offset += field<uint16>(body, offset + 24)) {
    if (strcmp(reinterpret_cast<const char*>(body.data()) + offset + 144,
               "file") != 0) {
      continue;
    }
    found = true;
    platform::full_stat got;
    memcpy(&got, body.data() + offset + 32, sizeof(got));
    EXPECT_EQ(got.st_mtim.tv_nsec, 2u);
  }
  // Without this, a listing that lacks the file would pass, as the check of the time sits inside
  // the loop.
  EXPECT_TRUE(found);
}

TEST_F(FullRequestsTest, FailedListingIsTheStatusAlone) {
  MakeFile("file");
  const struct {
    std::string path;
    status_t status;
  } kCases[] = {
      {Path("file"), B_NOT_A_DIRECTORY},
      {Path("missing"), B_ENTRY_NOT_FOUND},
      {"relative", B_BAD_VALUE},
      {"", B_BAD_VALUE},
  };
  for (const auto& c : kCases) {
    std::vector<uint8> body = ListFull(c.path);
    ASSERT_EQ(body.size(), 8u) << c.path;
    EXPECT_EQ(field<status_t>(body, 0), c.status) << c.path;
    EXPECT_EQ(field<int32>(body, 4), 0) << c.path;
  }
}

TEST_F(FullRequestsTest, ManyStatsAnswerEachPathInOrder) {
  MakeFile("file");
  fTree.MakeLink("file", "link");
  fTree.MakeDirectory("dir");
  SetTimes("file", 1600000000, 999999999);
  // One byte over the limit: the slash and kMaxRequestPathLength letters.
  std::string tooLong = "/" + std::string(kMaxRequestPathLength, 'n');
  std::string longest = fTree.Root();
  // Builds a path of exactly the limit from names of at most 100 bytes, so that its length as a
  // whole is tested and not that of one name. With 250 bytes left it adds a slash and 100 letters,
  // again a slash and 100, then a slash and 47.
  while (longest.size() < kMaxRequestPathLength) {
    longest += '/';
    longest += std::string(
        std::min<size_t>(100, kMaxRequestPathLength - longest.size()), 'm');
  }

  struct Asked {
    std::string bytes;    // as sent, with its terminator when it has one
    status_t status;
    std::string truth;    // the node whose record is expected
  };
  // One request mixes good and bad paths, so a failure must neither stop the later ones nor shift
  // their records. Adding the character '\0' puts a real NUL into the string, which is what ends a
  // path in the message.
  const Asked kPaths[] = {
      {Path("file") + '\0', B_OK, Path("file")},
      {Path("link") + '\0', B_OK, Path("file")},  // every link followed
      {Path("dir/") + '\0', B_OK, Path("dir")},
      {Path("missing") + '\0', B_ENTRY_NOT_FOUND, ""},
      {Path("file/below") + '\0', B_ENTRY_NOT_FOUND, ""},
      {Path("file/") + '\0', B_NOT_A_DIRECTORY, ""},
      {std::string("relative") + '\0', B_BAD_VALUE, ""},
      {std::string(1, '\0'), B_BAD_VALUE, ""},    // the empty path
      {tooLong + '\0', B_NAME_TOO_LONG, ""},
      {longest + '\0', B_ENTRY_NOT_FOUND, ""},    // at the limit: looked up
      {Path("file") + '\0', B_OK, Path("file")},  // asked twice, answered twice
      {Path("dir"), B_BAD_VALUE, ""},              // unterminated last path
  };
  std::string request;
  for (const Asked& p : kPaths)
    request += p.bytes;
  std::vector<uint8> body = StatMany(request);

  const size_t count = sizeof(kPaths) / sizeof(kPaths[0]);
  // Every path takes 116 bytes, a status and a full record, whether it was found or not. The
  // twelve paths make 8 + 12 * 116 = 1400 bytes, and the answer to path 2 begins at byte 240.
  ASSERT_EQ(body.size(), 8 + count * 116);
  FullReply header = full_header(body);
  EXPECT_EQ(header.status, B_OK);
  EXPECT_EQ(header.count, int32(count));
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(testing::Message() << "path " << i);
    size_t offset = 8 + i * 116;
    EXPECT_EQ(field<status_t>(body, offset), kPaths[i].status);
    platform::full_stat got;
    memcpy(&got, body.data() + offset + 4, sizeof(got));
    if (kPaths[i].status == B_OK) {
      expect_same_full_record(got, full_lstat(kPaths[i].truth),
                              kPaths[i].truth);
    } else {
      for (size_t at = offset + 4; at < offset + 116; at++)
        ASSERT_EQ(body[at], 0) << "byte " << at;
    }
  }
  platform::full_stat file;
  memcpy(&file, body.data() + 8 + 4, sizeof(file));
  EXPECT_EQ(file.st_mtim.tv_nsec, 999999999u);
}

TEST_F(FullRequestsTest, ManyStatsRequestsRefusedAsAWhole) {
  std::string tooMany;
  // The bound is inclusive, which makes one path more than allowed. Each is two bytes, "/" and its
  // NUL, so dropping two bytes below gives exactly the limit.
  for (size_t i = 0; i <= kMaxStatManyPaths; i++)
    tooMany += std::string("/") + '\0';
  std::string atTheLimit = tooMany.substr(2);
  const struct {
    const char* what;
    std::string paths;
    status_t cut;
    status_t status;
  } kCases[] = {
      {"no paths", "", B_OK, B_BAD_VALUE},
      {"too many paths", tooMany, B_OK, too_many_paths_status()},
      {"too many bytes", "/\0", too_many_paths_status(),
       too_many_paths_status()},
      {"not held whole", "/\0", B_NO_MEMORY, B_NO_MEMORY},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A refusal of the whole request is the eight-byte header alone, with a count of zero and no
    // answers for single paths.
    std::vector<uint8> body = StatMany(c.paths, c.cut);
    ASSERT_EQ(body.size(), 8u);
    EXPECT_EQ(field<status_t>(body, 0), c.status);
    EXPECT_EQ(field<int32>(body, 4), 0);
  }
  EXPECT_EQ(too_many_paths_status(),
            platform::status_from_errno(E2BIG));

  // One path fewer is answered, each path on its own.
  std::vector<uint8> body = StatMany(atTheLimit);
  FullReply header = full_header(body);
  EXPECT_EQ(header.status, B_OK);
  EXPECT_EQ(header.count, int32(kMaxStatManyPaths));
  ASSERT_EQ(body.size(), 8 + kMaxStatManyPaths * 116);
  EXPECT_EQ(field<status_t>(body, 8 + (kMaxStatManyPaths - 1) * 116), B_OK);
}

// Each "." of a target is a name to look up: a link of the longest target
// costs thousands of steps, so a request of such paths uses up its budget
// after a few, and the kernel answers the rest.
TEST_F(FullRequestsTest, ManyStatsRequestsLookUpWithinABudgetOfSteps) {
  MakeFile("file");
  std::string target;
  // Stops at 3994 bytes, which is 1997 times "./"; with "file" the target is 3998 bytes long,
  // still below 4000.
  while (target.size() + 2 + strlen("file") < 4000)
    target += "./";
  target += "file";
  fTree.MakeLink(target, "long");
  int64 steps;
  {
    BAutolock locker(NodeManager::GetDefault());
    // Measured and not computed, because the steps also depend on how deep the scratch root lies.
    PathResolver resolver;
    Node* node;
    ASSERT_EQ(resolver.FindNode(Path("long").c_str(), true, &node), B_OK);
    steps = resolver.Steps();
  }
  ASSERT_GT(steps, 2000);
  // The number of such paths that fit the budget whole. With, say, 2010 steps a path and a budget
  // of 32000, 15 paths use 30150 and the sixteenth would need 32160, so it is not answered.
  const int64 answered = kStatManySteps / steps;
  ASSERT_LT(answered, 2000);

  std::string request;
  for (int64 i = 0; i < answered + 2; i++)
    request += Path("long") + '\0';
  request += Path("file") + '\0';  // short, but after the budget ran out
  std::vector<uint8> body = StatMany(request);
  FullReply header = full_header(body);
  EXPECT_EQ(header.status, B_OK);
  ASSERT_EQ(header.count, int32(answered + 3));
  for (int64 i = 0; i < answered + 3; i++) {
    SCOPED_TRACE(testing::Message() << "path " << i);
    const size_t offset = 8 + size_t(i) * 116;
    // The short path at the end would fit in the steps left over, yet it must be B_NOT_CACHED too:
    // once one path exceeds the budget, all after it are left to the kernel.
    EXPECT_EQ(field<status_t>(body, offset),
              i < answered ? B_OK : B_NOT_CACHED);
    if (i >= answered) {
      for (size_t at = offset + 4; at < offset + 116; at++)
        ASSERT_EQ(body[at], 0) << "byte " << at;
    }
  }
  // A stat of one such path is answered: the budget is the request's.
  body = StatMany(Path("long") + '\0');
  EXPECT_EQ(field<status_t>(body, 8), B_OK);
}

TEST_F(FullRequestsTest, PathWithoutTerminatorIsRefusedAlone) {
  std::vector<uint8> body = StatMany(Path("no-terminator"));
  FullReply header = full_header(body);
  // The request as a whole succeeds and counts the path; the refusal is in the path's own status
  // at byte 8.
  EXPECT_EQ(header.status, B_OK);
  ASSERT_EQ(header.count, 1);
  ASSERT_EQ(body.size(), 8u + 116);
  EXPECT_EQ(field<status_t>(body, 8), B_BAD_VALUE);
}

}  // namespace

// A read-tree reply as its reader sees it: each directory's path, status
// and names, in reply order.
struct TreeListing {
  std::string path;
  status_t status = 1;
  std::set<std::string> names;
};

class TreeRequestTest : public FullRequestsTest {
 protected:
  std::vector<uint8> Tree(const std::string& path) {
    // The lambda supplies the default slice: Build calls `make` with two arguments, and a default
    // argument is lost when the function itself is passed as a value. It carries its own REQUIRES
    // because the lock analysis treats it as a separate function.
    return Build(
        [](const ostrevel_request& request, std::vector<uint8>* reply)
            REQUIRES(NodeManager::GetDefault()) {
              make_read_tree_reply(request, reply);
            },
        kReadTreeCommand, path);
  }

  // Checks the reply's framing while reading it: every length within the
  // body, the counts those of the records, nothing after the last.
  std::vector<TreeListing> Decode(const std::vector<uint8>& body) {
    // Accepts successful replies alone, as it expects B_OK in the header; a refused tree is
    // checked from its raw bytes instead.
    std::vector<TreeListing> tree;
    EXPECT_GE(body.size(), sizeof(tree_reply_header));
    if (body.size() < sizeof(tree_reply_header))
      return tree;
    EXPECT_EQ(field<status_t>(body, 0), B_OK);
    const int32 directories = field<int32>(body, 4);
    int64 entries = 0;
    size_t offset = sizeof(tree_reply_header);
    for (int32 d = 0; d < directories; d++) {
      TreeListing listing;
      // Each directory begins with its padded length, status, entry count and, from byte 12, its
      // path. Its entries follow at once in the form of the full listing, and the next directory
      // comes after the last of them.
      const uint32 length = field<uint32>(body, offset);
      EXPECT_EQ(length % 4, 0u);
      listing.status = field<status_t>(body, offset + 4);
      const int32 count = field<int32>(body, offset + 8);
      listing.path = reinterpret_cast<const char*>(body.data()) + offset + 12;
      EXPECT_EQ(length, get_tree_directory_size(listing.path.size()));
      offset += length;
      for (int32 i = 0; i < count; i++) {
        const uint16 reclen = field<uint16>(body, offset + 24);
        EXPECT_EQ(field<status_t>(body, offset + 28), B_OK);
        listing.names.insert(reinterpret_cast<const char*>(body.data()) +
                             offset + kFullDirentNameOffset);
        offset += reclen;
        EXPECT_LE(offset, body.size());
      }
      entries += count;
      tree.push_back(std::move(listing));
    }
    // The header's 64-bit total at byte 8 is the sum of the entries of all directories, "." and
    // ".." included.
    EXPECT_EQ(field<int64>(body, 8), entries);
    EXPECT_EQ(offset, body.size());
    return tree;
  }
};

TEST_F(TreeRequestTest, EveryDirectoryBelowComesAfterItsParent) {
  fTree.MakeDirectory("t");
  MakeFile("t/file");
  fTree.MakeDirectory("t/a");
  fTree.MakeDirectory("t/a/deep");
  MakeFile("t/a/deep/inner");
  fTree.MakeDirectory("t/b");
  // A link to a directory is an entry, never followed.
  fTree.MakeLink("a", "t/link");

  std::vector<TreeListing> tree = Decode(Tree(Path("t")));
  // The directory asked, "a", "a/deep" and "b". The link to "a" adds no fifth.
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0].path, ".");
  EXPECT_EQ(tree[0].names,
            (std::set<std::string>{".", "..", "file", "a", "b", "link"}));
  // Looked up by path because the order of "a" and "b" depends on the listing. Four different keys
  // also show that no directory is given twice.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < tree.size(); i++) {
    EXPECT_EQ(tree[i].status, B_OK) << tree[i].path;
    at[tree[i].path] = i;
  }
  ASSERT_EQ(at.size(), 4u);
  EXPECT_LT(at["a"], at["a/deep"]);
  // Depth first: "a/deep" follows "a" at once, whichever of "a" and "b"
  // the listing gives first.
  EXPECT_EQ(at["a/deep"], at["a"] + 1);
  EXPECT_EQ(tree[at["a/deep"]].names,
            (std::set<std::string>{".", "..", "inner"}));

  // A file is no tree; what a listing refuses, the tree refuses.
  std::vector<uint8> body = Tree(Path("t/file"));
  ASSERT_EQ(body.size(), sizeof(tree_reply_header));
  EXPECT_EQ(field<status_t>(body, 0), B_NOT_A_DIRECTORY);
  EXPECT_EQ(field<int32>(body, 4), 0);
}

TEST_F(TreeRequestTest, ADirectoryThatCannotBeReadIsAnsweredInTheTree) {
  fTree.MakeDirectory("u");
  fTree.MakeDirectory("u/x");
  fTree.MakeDirectory("u/y");
  // Reads "u" into the cache first; otherwise the injected failure would hit the directory asked
  // and not one below it.
  ASSERT_EQ(full_header(ListFull(Path("u"))).status, B_OK);
  // The next directory read fails: the first of "x" and "y".
  platform::inject_failure(platform::Call::kOpendir, B_PERMISSION_DENIED);
  std::vector<TreeListing> tree = Decode(Tree(Path("u")));
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[1].status, B_PERMISSION_DENIED);
  EXPECT_TRUE(tree[1].names.empty());
  // The walk goes on after the failure: the sibling is still read and answered with its own
  // entries.
  EXPECT_EQ(tree[2].status, B_OK);
  EXPECT_EQ(tree[2].names, (std::set<std::string>{".", ".."}));
}

TEST_F(TreeRequestTest, WhatIsLeftToReadPastTheSliceIsLeftForLater) {
  fTree.MakeDirectory("s");
  fTree.MakeDirectory("s/x");
  fTree.MakeDirectory("s/x/inner");
  fTree.MakeDirectory("s/y");
  // Made by hand because Tree passes no slice. A slice of 0 has run out as soon as the directory
  // asked is read, which makes the outcome independent of the machine's speed.
  ostrevel_request request = {};
  request.command = kReadTreeCommand;
  strncpy(request.path, Path("s").c_str(), sizeof(request.path) - 1);
  std::vector<uint8> reply;
  {
    BAutolock locker(NodeManager::GetDefault());
    make_read_tree_reply(request, &reply, 0);
  }
  // The directory asked is read; nothing below it, nor below that.
  std::vector<TreeListing> tree = Decode(reply);
  // "s", "x" and "y". "x/inner" is missing because "x" itself was not read, so nothing tells of
  // what is in it.
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].status, B_OK);
  EXPECT_EQ(tree[0].names, (std::set<std::string>{".", "..", "x", "y"}));
  EXPECT_EQ(tree[1].status, B_WOULD_BLOCK);
  EXPECT_EQ(tree[2].status, B_WOULD_BLOCK);

  // What is read whole already is answered at once.
  ASSERT_EQ(full_header(ListFull(Path("s/x"))).status, B_OK);
  {
    BAutolock locker(NodeManager::GetDefault());
    make_read_tree_reply(request, &reply, 0);
  }
  tree = Decode(reply);
  // Now that "x" is cached whole, its entry "inner" is known and appears as a fourth directory,
  // itself still unread. The slice limits reads of the file system, not answers from the cache.
  ASSERT_EQ(tree.size(), 4u);
  std::map<std::string, status_t> statuses;
  for (const TreeListing& listing : tree)
    statuses[listing.path] = listing.status;
  EXPECT_EQ(statuses["x"], B_OK);
  EXPECT_EQ(statuses["x/inner"], B_WOULD_BLOCK);
  EXPECT_EQ(statuses["y"], B_WOULD_BLOCK);
}
