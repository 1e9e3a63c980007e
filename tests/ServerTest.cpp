// End-to-end tests of the server: the real binary in a port namespace of its
// own, spoken to with hand-made messages.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/kernel/OS.h"
#include "tests/RunningServerTest.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"
#include "wire/Protocol.h"

namespace {

namespace fs = std::filesystem;
using e2e::field;
using e2e::lstat_of;

typedef std::optional<std::vector<uint8>> Body;

bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The record of a stat reply, its access time cleared: the server keeps the
// time it last read, which need not be the file system's now.
platform::stat record_of(const std::vector<uint8>& body) {
  platform::stat st = {};
  if (body.size() == sizeof(stat_reply))
    memcpy(&st, body.data() + 4, sizeof(st));
  st.st_atime = 0;
  return st;
}

void expect_stat_reply(const Body& body, const platform::stat& expected) {
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), 64u);
  EXPECT_EQ(field<status_t>(*body, 0), B_OK);
  platform::stat want = expected;
  want.st_atime = 0;
  platform::stat got = record_of(*body);
  EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0)
      << "ino " << int64(got.st_ino) << " want " << int64(want.st_ino);
}

void expect_error_reply(const Body& body, size_t size, status_t status) {
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), size);
  EXPECT_EQ(field<status_t>(*body, 0), status);
  for (size_t i = 4; i < body->size(); i++)
    ASSERT_EQ((*body)[i], 0) << "byte " << i;
}

struct Record {
  size_t offset;
  uint16 reclen;
  std::string name;
  platform::dev_t dev, pdev;
  platform::ino_t ino, pino;
};

// The records of a successful listing, walked by their lengths.
std::vector<Record> records_of(const std::vector<uint8>& body) {
  std::vector<Record> records;
  size_t offset = 12;
  for (int32 i = 0; i < field<int32>(body, 4) && offset + 27 <= body.size();
       i++) {
    Record r;
    r.offset = offset;
    r.dev = field<platform::dev_t>(body, offset);
    r.pdev = field<platform::dev_t>(body, offset + 4);
    r.ino = field<platform::ino_t>(body, offset + 8);
    r.pino = field<platform::ino_t>(body, offset + 16);
    r.reclen = field<uint16>(body, offset + 24);
    r.name = reinterpret_cast<const char*>(body.data()) + offset + 26;
    records.push_back(r);
    if (r.reclen == 0)
      break;
    offset += r.reclen;
  }
  return records;
}

std::vector<std::string> names_of(const std::vector<uint8>& body) {
  std::vector<std::string> names;
  for (const Record& r : records_of(body))
    names.push_back(r.name);
  return names;
}

class ServerTest : public e2e::RunningServerTest {
 protected:
  // Sends `first`, then a listing request of the tree, and checks that the
  // only reply is the listing's: `first` was dropped without an answer.
  void ExpectNoReplyTo(const std::vector<uint8>& first) {
    ASSERT_EQ(fPort.Send(first), B_OK);
    Body listing = fPort.Ask(kReadDirCommand, fSandbox.Tree());
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(field<status_t>(*listing, 0), B_OK);
    EXPECT_GE(field<int32>(*listing, 4), 2);
    EXPECT_NE(listing->size(), sizeof(stat_reply));
    EXPECT_FALSE(fPort.HasMessage());
  }

  e2e::RawPort fPort;
};

TEST_F(ServerTest, TenByteMessageStatsTheRoot) {
  std::vector<uint8> request = fPort.Request(kStatCommand, "/");
  ASSERT_EQ(request.size(), 10u);
  ASSERT_EQ(fPort.Send(request), B_OK);
  expect_stat_reply(fPort.Receive(), lstat_of("/"));
}

TEST_F(ServerTest, MessagesShorterThanTenBytesAreDropped) {
  std::vector<uint8> request = fPort.Request(kStatCommand, "/");
  for (size_t size : {0, 4, 8, 9}) {
    SCOPED_TRACE(size);
    ExpectNoReplyTo(std::vector<uint8>(request.begin(),
                                       request.begin() + size));
  }
}

TEST_F(ServerTest, LongMessageIsServedFromItsFirst1032Bytes) {
  fSandbox.MakeFile("file");
  // A terminated path, and bytes past the record that are not read.
  std::vector<uint8> request = fPort.Request(kStatCommand,
                                             fSandbox.Tree("file"));
  request.resize(5000, 'Y');
  ASSERT_EQ(fPort.Send(request), B_OK);
  expect_stat_reply(fPort.Receive(), lstat_of(fSandbox.Tree("file")));
}

TEST_F(ServerTest, PathFillingTheWholeFieldIsTooLong) {
  // Cut to their first 1023 bytes, these would name other nodes: "fg"
  // would be "f", the missing name below d would be d itself, and 1023
  // slashes the root.
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("f");
  const std::string tree = fSandbox.Tree();
  const std::string fg = tree + std::string(1022 - tree.size(), '/') + "fg";
  ASSERT_EQ(fg.size(), 1024u);
  const std::string missing = fSandbox.Tree("d") + std::string(1100, '/') +
                              "missing";
  const std::string slashes = std::string(1023, '/') + "X" +
                              std::string(3000, 'Z');
  for (int32 command : {kStatCommand, kReadDirCommand}) {
    for (const std::string& path : {fg, missing, slashes}) {
      SCOPED_TRACE(path.size());
      std::vector<uint8> request = fPort.Request(command, path, false);
      ASSERT_GE(request.size(), 1032u);
      ASSERT_EQ(fPort.Send(request), B_OK);
      expect_error_reply(fPort.Receive(), command == kStatCommand ? 64 : 16,
                         B_NAME_TOO_LONG);
    }
  }
  // 1023 bytes and a terminator fill the record and are a path.
  std::vector<uint8> request = fPort.Request(kStatCommand,
                                             std::string(1023, '/'));
  ASSERT_EQ(request.size(), 1032u);
  ASSERT_EQ(fPort.Send(request), B_OK);
  expect_stat_reply(fPort.Receive(), lstat_of("/"));
}

TEST_F(ServerTest, PathWithoutTerminatorEndsWithTheMessage) {
  fSandbox.MakeFile("f");
  fSandbox.MakeFile("fg");
  // The longer path first: its bytes must not extend the next one.
  expect_stat_reply(fPort.Ask(kStatCommand, fSandbox.Tree("fg")),
                    lstat_of(fSandbox.Tree("fg")));
  ASSERT_EQ(fPort.Send(fPort.Request(kStatCommand, fSandbox.Tree("f"),
                                     false)),
            B_OK);
  expect_stat_reply(fPort.Receive(), lstat_of(fSandbox.Tree("f")));

  // The shortest request of all: "/" without terminator is 9 bytes and
  // dropped; "//" without one is 10 bytes and the root.
  ExpectNoReplyTo(fPort.Request(kStatCommand, "/", false));
  ASSERT_EQ(fPort.Send(fPort.Request(kStatCommand, "//", false)), B_OK);
  expect_stat_reply(fPort.Receive(), lstat_of("/"));
}

TEST_F(ServerTest, UnknownCommandIsReportedAndNotAnswered) {
  ExpectNoReplyTo(fPort.Request(2, "/"));
  ExpectNoReplyTo(fPort.Request(-7, "/"));
  expect_stat_reply(fPort.Ask(kStatCommand, "/"), lstat_of("/"));
  fExpectedStderr = "Unknown command: 2\nUnknown command: -7\n";
}

TEST_F(ServerTest, ListingOfThreeEntriesIs108Bytes) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/abc");
  // Looked up first, in this order, so that they lead the cache's list
  // whatever order the file system reads them in.
  for (const char* name : {"d/.", "d/..", "d/abc"})
    ASSERT_TRUE(fPort.Ask(kStatCommand, fSandbox.Tree(name)).has_value());

  Body body = fPort.Ask(kReadDirCommand, fSandbox.Tree("d"));
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(body->size(), 108u);
  EXPECT_EQ(field<status_t>(*body, 0), B_OK);
  EXPECT_EQ(field<int32>(*body, 4), 3);

  platform::stat dir = lstat_of(fSandbox.Tree("d"));
  platform::stat parent = lstat_of(fSandbox.Tree());
  platform::stat file = lstat_of(fSandbox.Tree("d/abc"));
  std::vector<Record> records = records_of(*body);
  ASSERT_EQ(records.size(), 3u);
  struct Expected {
    size_t offset;
    uint16 reclen;
    const char* name;
    const platform::stat* node;
  } expected[] = {
      {12, 28, ".", &dir}, {40, 32, "..", &parent}, {72, 32, "abc", &file}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(records[i].offset, expected[i].offset);
    EXPECT_EQ(records[i].reclen, expected[i].reclen);
    EXPECT_EQ(records[i].name, expected[i].name);
    EXPECT_EQ(records[i].dev, expected[i].node->st_dev);
    EXPECT_EQ(records[i].ino, int64(expected[i].node->st_ino));
    EXPECT_EQ(records[i].pdev, dir.st_dev);
    EXPECT_EQ(records[i].pino, int64(dir.st_ino));
  }
  // Reserved words, and the padding after each name, leave as zeros.
  for (size_t i : {8, 9, 10, 11, 104, 105, 106, 107})
    EXPECT_EQ((*body)[i], 0) << "byte " << i;
  for (size_t i : {39, 68, 69, 70, 71, 101, 102, 103})
    EXPECT_EQ((*body)[i], 0) << "byte " << i;
}

TEST_F(ServerTest, SixByteNameRecord) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/sixsix");
  ASSERT_TRUE(fPort.Ask(kStatCommand, fSandbox.Tree("d/sixsix")).has_value());

  Body body = fPort.Ask(kReadDirCommand, fSandbox.Tree("d"));
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(field<status_t>(*body, 0), B_OK);
  ASSERT_EQ(body->size(), 16u + 36 + 28 + 32);
  // Cached by the lookup, the name is the first record.
  const size_t r = 12;
  EXPECT_EQ(field<uint16>(*body, r + 24), 36);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->data()) + r + 26,
                        6),
            "sixsix");
  for (size_t i = r + 32; i < r + 36; i++)
    EXPECT_EQ((*body)[i], 0) << "record byte " << i - r;
  EXPECT_EQ(field<platform::ino_t>(*body, r + 8),
            int64(lstat_of(fSandbox.Tree("d/sixsix")).st_ino));
}

TEST_F(ServerTest, LinkToDirectoryListsTheTarget) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/one");
  fSandbox.MakeLink("link", "d");
  platform::stat dir = lstat_of(fSandbox.Tree("d"));

  Body viaLink = fPort.Ask(kReadDirCommand, fSandbox.Tree("link"));
  ASSERT_TRUE(viaLink.has_value());
  ASSERT_EQ(field<status_t>(*viaLink, 0), B_OK);
  std::vector<Record> records = records_of(*viaLink);
  ASSERT_EQ(records.size(), 3u);
  for (const Record& record : records) {
    EXPECT_EQ(record.pdev, dir.st_dev) << record.name;
    EXPECT_EQ(record.pino, int64(dir.st_ino)) << record.name;
  }
  std::vector<std::string> names = names_of(*viaLink);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one"}));

  Body direct = fPort.Ask(kReadDirCommand, fSandbox.Tree("d"));
  EXPECT_EQ(direct, viaLink);
}

TEST_F(ServerTest, RootListingHasNoDotEntry) {
  Body body = fPort.Ask(kReadDirCommand, "/");
  ASSERT_TRUE(body.has_value());
  ASSERT_EQ(field<status_t>(*body, 0), B_OK);
  platform::stat root = lstat_of("/");
  std::vector<Record> records = records_of(*body);
  ASSERT_EQ(records.size(), size_t(field<int32>(*body, 4)));
  int dotdot = 0;
  size_t end = 12;
  for (const Record& record : records) {
    EXPECT_NE(record.name, ".");
    EXPECT_EQ(record.pino, int64(root.st_ino)) << record.name;
    if (record.name == "..") {
      dotdot++;
      EXPECT_EQ(record.ino, int64(root.st_ino));
    } else {
      EXPECT_EQ(record.ino, int64(lstat_of("/" + record.name).st_ino))
          << record.name;
    }
    end += record.reclen;
  }
  EXPECT_EQ(dotdot, 1);
  EXPECT_EQ(body->size(), end + 4);
}

TEST_F(ServerTest, StatFollowsEveryLink) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/file");
  fSandbox.MakeLink("tofile", "d/file");
  fSandbox.MakeLink("chain", "tofile");
  fSandbox.MakeLink("todir", "d");
  fSandbox.MakeLink("dangling", "missing");
  fSandbox.MakeLink("absolute", fSandbox.Tree("d/file"));

  platform::stat file = lstat_of(fSandbox.Tree("d/file"));
  for (const char* path : {"tofile", "chain", "absolute", "todir/file"}) {
    SCOPED_TRACE(path);
    expect_stat_reply(fPort.Ask(kStatCommand, fSandbox.Tree(path)), file);
  }
  expect_stat_reply(fPort.Ask(kStatCommand, fSandbox.Tree("todir")),
                    lstat_of(fSandbox.Tree("d")));
  expect_error_reply(fPort.Ask(kStatCommand, fSandbox.Tree("dangling")), 64,
                     B_ENTRY_NOT_FOUND);
}

TEST_F(ServerTest, ErrorsAreTheReplyStatus) {
  fSandbox.MakeFile("file");
  fSandbox.MakeLink("loop", "loop");
  struct Case {
    int32 command;
    std::string path;
    status_t status;
  } cases[] = {
      {kReadDirCommand, fSandbox.Tree("file"), B_NOT_A_DIRECTORY},
      {kReadDirCommand, fSandbox.Tree("missing"), B_ENTRY_NOT_FOUND},
      {kReadDirCommand, "relative/path", B_BAD_VALUE},
      {kStatCommand, "", B_BAD_VALUE},
      {kStatCommand, fSandbox.Tree("file/below"), B_ENTRY_NOT_FOUND},
      {kStatCommand, fSandbox.Tree("file/"), B_NOT_A_DIRECTORY},
      {kStatCommand, fSandbox.Tree("loop"), B_LINK_LIMIT},
      {kReadDirCommand, fSandbox.Tree("loop"), B_LINK_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The empty path with its terminator is 9 bytes; padded, it is asked.
    std::vector<uint8> request = fPort.Request(c.command, c.path);
    request.resize(std::max<size_t>(request.size(), kMinRequestSize), 0);
    ASSERT_EQ(fPort.Send(request), B_OK);
    expect_error_reply(fPort.Receive(), c.command == kStatCommand ? 64 : 16,
                       c.status);
  }
}

// The fd directory of a process changes without any notification: the
// cache never answers for it, and the second listing is a new reading of the
// directory.
TEST_F(ServerTest, SecondListingOfAnFdDirectoryIsFresh) {
  const std::string fds = "/proc/" + std::to_string(getpid()) + "/fd";
  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status;
  // The client's own descriptors are all open before the first listing:
  // its channel to the server is made at its second request.
  std::vector<ostrevel::DirectoryEntry> first;
  ASSERT_EQ(client.ReadDirectory("/", &status, &first), B_OK);
  ASSERT_EQ(client.ReadDirectory(fds.c_str(), &status, &first), B_OK);
  ASSERT_EQ(status, B_OK);
  auto listed = [](const std::vector<ostrevel::DirectoryEntry>& entries,
                   const std::string& name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& entry) { return entry.name == name; });
  };
  // The descriptors that exist were read.
  ASSERT_TRUE(listed(first, "0") && listed(first, "1") && listed(first, "2"));

  // Far above the descriptors in use, so that it is in no listing yet.
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(fd, 900);
  const std::string name = std::to_string(fd);
  EXPECT_TRUE(fs::exists(fds + "/" + name));

  std::vector<ostrevel::DirectoryEntry> second;
  ASSERT_EQ(client.ReadDirectory(fds.c_str(), &status, &second), B_OK);
  close(fd);
  ASSERT_EQ(status, B_OK);
  EXPECT_EQ(second.size(), first.size() + 1);
  EXPECT_TRUE(listed(second, name));
}

TEST_F(ServerTest, ListingLargerThanOneDatagram) {
  fSandbox.MakeDirectory("big");
  const int kCount = 2000;
  for (int i = 0; i < kCount; i++)
    fSandbox.MakeFile("big/" + std::string(100, 'n') + std::to_string(i));

  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  ASSERT_EQ(client.ReadDirectory(fSandbox.Tree("big").c_str(), &status,
                                 &entries),
            B_OK);
  ASSERT_EQ(status, B_OK);
  EXPECT_EQ(entries.size(), size_t(kCount + 2));
  std::set<std::string> names;
  for (const auto& entry : entries)
    names.insert(entry.name);
  EXPECT_EQ(names.size(), entries.size());
  EXPECT_EQ(names.count(std::string(100, 'n') + "1999"), 1u);
}

// Large listings one after another, each larger or smaller than the last:
// the server makes each reply's memory ready after the one before, and
// every listing carries its own entries and records, nothing of another.
TEST_F(ServerTest, LargeListingsInARowEachCarryTheirOwnEntries) {
  const int kCounts[] = {2000, 700, 3000, 700};
  for (int d = 0; d < int(std::size(kCounts)); d++) {
    fSandbox.MakeDirectory("big" + std::to_string(d));
    for (int i = 0; i < kCounts[d]; i++) {
      fSandbox.MakeFile("big" + std::to_string(d) + "/d" + std::to_string(d) +
                        "-" + std::to_string(i));
    }
  }
  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  for (int round = 0; round < 2; round++) {
    for (int d = 0; d < int(std::size(kCounts)); d++) {
      SCOPED_TRACE("directory " + std::to_string(d));
      const std::string directory = fSandbox.Tree("big" + std::to_string(d));
      status_t status;
      std::vector<ostrevel::FullDirectoryEntry> entries;
      ASSERT_EQ(client.ReadDirectoryFull(directory.c_str(), &status,
                                         &entries),
                B_OK);
      ASSERT_EQ(status, B_OK);
      ASSERT_EQ(entries.size(), size_t(kCounts[d] + 2));
      std::set<std::string> names;
      for (const ostrevel::FullDirectoryEntry& entry : entries) {
        names.insert(entry.name);
        if (entry.name == "." || entry.name == "..")
          continue;
        EXPECT_EQ(entry.name.rfind("d" + std::to_string(d) + "-", 0), 0u)
            << entry.name;
        // Copied out: the wire record's fields are not aligned.
        const std::int64_t ino = lstat_of(directory + "/" + entry.name).st_ino;
        EXPECT_EQ(entry.record.ino, ino);
      }
      EXPECT_EQ(names.size(), entries.size());
    }
  }
}

TEST_F(ServerTest, ClientsTakeTurns) {
  fSandbox.MakeFile("file");
  platform::stat file = lstat_of(fSandbox.Tree("file"));
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; c++) {
    clients.emplace_back([&] {
      ostrevel::Client client;
      if (client.Connect() != B_OK) {
        failures++;
        return;
      }
      for (int i = 0; i < 50; i++) {
        status_t status;
        ostrevel::StatRecord st;
        if (client.Stat(fSandbox.Tree("file").c_str(), &status, &st) != B_OK ||
            status != B_OK || st.ino != file.st_ino) {
          failures++;
        }
      }
    });
  }
  for (std::thread& client : clients)
    client.join();
  EXPECT_EQ(failures, 0);
}

// --- Shutdown ---------------------------------------------------------------

class ShutdownTest : public ::testing::TestWithParam<int> {
 protected:
  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
};

TEST_P(ShutdownTest, QuitSignalEndsInOrder) {
  ASSERT_TRUE(fServer.Start());
  ASSERT_TRUE(fServer.WaitForPort());
  {
    e2e::RawPort port;
    expect_stat_reply(port.Ask(kStatCommand, "/"), lstat_of("/"));
  }
  int status = fServer.Stop(GetParam());
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
  EXPECT_EQ(fServer.Stderr(), "");
  EXPECT_EQ(fServer.Stdout(), "");
  // The port went with the server.
  EXPECT_LT(find_port(OSTREVEL_PORT_NAME), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         ::testing::Values(SIGTERM, SIGINT));

TEST(ShutdownOtherTest, PortDeletedByAnotherProcessLeavesTheServerWaiting) {
  e2e::Sandbox sandbox;
  e2e::ServerProcess server(sandbox);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort());
  e2e::RawPort port;
  expect_stat_reply(port.Ask(kStatCommand, "/"), lstat_of("/"));

  port_id serverPort = find_port(OSTREVEL_PORT_NAME);
  ASSERT_GT(serverPort, 0);
  ASSERT_EQ(delete_port(serverPort), B_OK);

  // The request thread ends...
  auto serving = [&] {
    std::vector<std::string> names = e2e::thread_names(server.Pid());
    return std::find(names.begin(), names.end(), "request loop") !=
           names.end();
  };
  EXPECT_TRUE(testsupport::eventually([&] { return !serving(); },
                                      testsupport::kPatience,
                                      std::chrono::milliseconds(5)));
  // ...but the process stays in its application loop. It would quit at
  // once after the thread if it were going to.
  EXPECT_FALSE(server.WaitForExit(std::chrono::milliseconds(300)).has_value());
  EXPECT_LT(find_port(OSTREVEL_PORT_NAME), 0);
  EXPECT_NE(port.Send(port.Request(kStatCommand, "/")), B_OK);

  int status = server.Stop(SIGTERM);
  EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
  EXPECT_EQ(server.Stderr(), "");
}

// --- The full-record requests ----------------------------------------

// The status of each record of a many-stats reply, after checking that its
// count and size agree.
std::vector<status_t> stat_many_statuses(const Body& body) {
  std::vector<status_t> statuses;
  EXPECT_TRUE(body.has_value());
  if (!body.has_value() || body->size() < 8)
    return statuses;
  int32 count = field<int32>(*body, 4);
  EXPECT_EQ(body->size(), 8 + size_t(count) * 116);
  for (int32 i = 0; i < count; i++)
    statuses.push_back(field<status_t>(*body, 8 + size_t(i) * 116));
  return statuses;
}

TEST_F(ServerTest, ManyStatsBadInputGetsAClearStatus) {
  fSandbox.MakeFile("file");
  std::string file = fSandbox.Tree("file");
  std::string million;
  for (int i = 0; i < 1000000; i++)
    million += std::string("/") + '\0';
  std::string overLong = "/" + std::string(5000, 'x');

  // Refused as a whole: the status alone, in 8 bytes.
  const struct {
    const char* what;
    std::string paths;
    status_t status;
  } kRefused[] = {
      {"no paths", "", B_BAD_VALUE},
      {"a million paths", million, platform::status_from_errno(E2BIG)},
      {"more bytes than a request holds",
       std::string(kMaxStatManyRequestSize + 1 - kStatManyHeaderSize, '/'),
       platform::status_from_errno(E2BIG)},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand, c.paths, false)),
              B_OK);
    expect_error_reply(fPort.Receive(), 8, c.status);
  }

  // Answered path by path.
  const struct {
    const char* what;
    std::string paths;
    std::vector<status_t> statuses;
  } kAnswered[] = {
      {"no terminator", file, {B_BAD_VALUE}},
      {"unterminated last path", file + '\0' + file, {B_OK, B_BAD_VALUE}},
      {"an over-long path among good ones",
       file + '\0' + overLong + '\0' + file + '\0',
       {B_OK, B_NAME_TOO_LONG, B_OK}},
  };
  for (const auto& c : kAnswered) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand, c.paths, false)),
              B_OK);
    Body body = fPort.Receive();
    EXPECT_EQ(field<status_t>(*body, 0), B_OK);
    EXPECT_EQ(stat_many_statuses(body), c.statuses);
  }

  // The longest request is answered whole: every path of 1023 slashes is
  // the root.
  std::string longest;
  for (size_t i = 0; i < kMaxStatManyPaths; i++)
    longest += std::string(kMaxRequestPathLength, '/') + '\0';
  ASSERT_EQ(longest.size() + kStatManyHeaderSize, kMaxStatManyRequestSize);
  ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand, longest, false)),
            B_OK);
  EXPECT_EQ(stat_many_statuses(fPort.Receive()),
            std::vector<status_t>(kMaxStatManyPaths, B_OK));
  EXPECT_FALSE(fPort.HasMessage());
}

TEST_F(ServerTest, ManyStatsNeverShowAnEarlierRequest) {
  fSandbox.MakeFile("abc");
  fSandbox.MakeFile("abcdef");
  std::string longer = fSandbox.Tree("abcdef");
  std::string shorter = fSandbox.Tree("abc");
  ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand,
                                     longer + '\0' + longer + '\0' + longer)),
            B_OK);
  EXPECT_EQ(stat_many_statuses(fPort.Receive()),
            (std::vector<status_t>{B_OK, B_OK, B_OK}));

  // Shorter, unterminated: neither the rest of the earlier path nor its
  // later paths may complete it.
  ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand, shorter, false)),
            B_OK);
  EXPECT_EQ(stat_many_statuses(fPort.Receive()),
            (std::vector<status_t>{B_BAD_VALUE}));
  ASSERT_EQ(fPort.Send(fPort.Request(kStatManyCommand, shorter)), B_OK);
  Body body = fPort.Receive();
  ASSERT_EQ(stat_many_statuses(body), (std::vector<status_t>{B_OK}));
  platform::full_stat got;
  memcpy(&got, body->data() + 12, sizeof(got));
  platform::full_stat want;
  ASSERT_EQ(platform::lstat(shorter.c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);

  // A stat request after them reads only its own bytes as well.
  expect_stat_reply(fPort.Ask(kStatCommand, shorter), lstat_of(shorter));
}

TEST_F(ServerTest, FullListingOfAFileIsItsStatus) {
  fSandbox.MakeFile("file");
  expect_error_reply(fPort.Ask(kReadDirFullCommand, fSandbox.Tree("file")),
                     8, B_NOT_A_DIRECTORY);
  expect_error_reply(fPort.Ask(kReadDirFullCommand, "relative"), 8,
                     B_BAD_VALUE);
  // Nine bytes name no path a listing could be made of, as for the
  // protocol's own requests.
  ExpectNoReplyTo(fPort.Request(kReadDirFullCommand, "/", false));
  // Values beside the new ones are still unknown.
  ExpectNoReplyTo(fPort.Request(kReadTreeCommand + 1, "/"));
  fExpectedStderr = "Unknown command: " +
                    std::to_string(kReadTreeCommand + 1) + "\n";
}

// --help and --version print and exit; any other argument is a usage
// error, never a server started unasked.
TEST(ServerArgumentsTest, HelpVersionAndUsageErrors) {
  e2e::Sandbox sandbox;
  e2e::ToolResult help = e2e::run_server_to_end(sandbox, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("usage: ostrevel [--no-watchman] | --help | --version\n", 0), 0u);
  EXPECT_EQ(help.err, "");

  e2e::ToolResult version = e2e::run_server_to_end(sandbox, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("ostrevel ") + ostrevel::version() + "\n");
  EXPECT_EQ(version.err, "");

  const std::vector<std::vector<std::string>> wrong = {
      {"--bogus"}, {"serve"}, {"-h"}, {"--help", "x"}, {"--version", "x"}};
  for (const auto& arguments : wrong) {
    e2e::ToolResult result = e2e::run_server_to_end(sandbox, arguments);
    EXPECT_EQ(result.exitCode, 2) << arguments.back();
    EXPECT_EQ(result.out, "") << arguments.back();
    EXPECT_NE(result.err.find("usage: ostrevel"), std::string::npos)
        << arguments.back();
  }
  EXPECT_LT(find_port(OSTREVEL_PORT_NAME), 0) << "a server was started";
}

}  // namespace
