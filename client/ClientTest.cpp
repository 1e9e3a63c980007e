#include <ostrevel/Client.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "client/Replies.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/PortChannel.h"
#include "platform/kernel/PortChannelSet.h"
#include "platform/kernel/SharedMemory.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"
#include "wire/Protocol.h"
#include "wire/StatTable.h"

namespace {

using ostrevel::Client;
using ostrevel::DirectoryEntry;

// --- Decoding --------------------------------------------------------------

std::vector<uint8> read_dir_body(status_t status, int32 count,
                                 const std::vector<uint8>& records) {
  // The fixed part counts as 16 bytes, yet the records start at offset 12, so 4 zero bytes always
  // follow the last record. With one record of 28 bytes the body has 44 bytes: the record fills 12
  // to 39 and the tail 40 to 43.
  std::vector<uint8> body(16 + records.size());
  memcpy(body.data(), &status, 4);
  memcpy(body.data() + 4, &count, 4);
  if (!records.empty())
    memcpy(body.data() + 12, records.data(), records.size());
  return body;
}

// Builds one directory record: fixed fields up to offset 26, then the name. `reclen` is written as
// given, even when it is wrong for the name, which is how the malformed cases are made. The
// smallest correct value is 26 plus the name and its NUL, rounded up to a multiple of 4: "." gives
// 28, ".." gives 29 and so 32, "sixsix" gives 33 and so 36.
std::vector<uint8> record(const std::string& name, uint16 reclen,
                          platform::dev_t dev = 3, platform::ino_t ino = 7) {
  // At least 28 bytes are allocated so that the fixed fields fit even when `reclen` claims less.
  // The vector is zero-filled, which supplies the name's NUL and the padding.
  std::vector<uint8> bytes(std::max<size_t>(reclen, 28));
  platform::dev_t pdev = 4;
  platform::ino_t pino = 9;
  memcpy(bytes.data(), &dev, 4);
  memcpy(bytes.data() + 4, &pdev, 4);
  memcpy(bytes.data() + 8, &ino, 8);
  memcpy(bytes.data() + 16, &pino, 8);
  memcpy(bytes.data() + 24, &reclen, 2);
  // The name is cut to the room that `reclen` leaves after offset 26, with nothing reserved for a
  // NUL. "abc" in a record of 28 is stored as "ab" and has no terminator; a `reclen` of 26 or less
  // stores no name at all, and the subtraction cannot wrap.
  size_t copied = std::min(name.size(), size_t(reclen > 26 ? reclen - 26 : 0));
  memcpy(bytes.data() + 26, name.data(), copied);
  return bytes;
}

// Joins byte runs in order with no padding between them, so a part whose size is not a multiple of
// 4 shifts whatever follows.
std::vector<uint8> concat(std::vector<std::vector<uint8>> parts) {
  std::vector<uint8> all;
  for (const auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Three records of different lengths, so that a decoder which steps by a fixed size instead of
// each record's own length would misread the second or third. The last inode does not fit in 32
// bits and would show a truncation.
TEST(DecodeTest, ReadDirReplyRecords) {
  std::vector<uint8> body = read_dir_body(
      B_OK, 3,
      concat({record(".", 28, 3, 100), record("..", 32, 3, 2),
              record("sixsix", 36, 5, 12345678901LL)}));
  ASSERT_EQ(body.size(), 16u + 28 + 32 + 36);

  status_t status = B_ERROR;
  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(ostrevel::decode_read_dir_reply(body.data(), body.size(), &status,
                                            &entries),
            B_OK);
  EXPECT_EQ(status, B_OK);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, ".");
  EXPECT_EQ(entries[0].node, 100);
  EXPECT_EQ(entries[1].name, "..");
  EXPECT_EQ(entries[2].name, "sixsix");
  EXPECT_EQ(entries[2].device, 5);
  EXPECT_EQ(entries[2].parentDevice, 4);
  EXPECT_EQ(entries[2].node, 12345678901LL);
  EXPECT_EQ(entries[2].parentNode, 9);
}

TEST(DecodeTest, ReadDirReplyErrorAndEmpty) {
  status_t status = B_OK;
  // Starts with a leftover entry: a reply with an error status must clear the vector, not just
  // leave it alone.
  std::vector<DirectoryEntry> entries = {DirectoryEntry{"stale", 0, 0, 0, 0}};
  std::vector<uint8> error = read_dir_body(B_NOT_A_DIRECTORY, 0, {});
  ASSERT_EQ(ostrevel::decode_read_dir_reply(error.data(), error.size(),
                                            &status, &entries),
            B_OK);
  EXPECT_EQ(status, B_NOT_A_DIRECTORY);
  EXPECT_TRUE(entries.empty());

  // The same empty listing with B_OK. The status starts as B_ERROR here, so a decoder that forgot
  // to write it would be noticed.
  std::vector<uint8> empty = read_dir_body(B_OK, 0, {});
  status = B_ERROR;
  ASSERT_EQ(ostrevel::decode_read_dir_reply(empty.data(), empty.size(),
                                            &status, &entries),
            B_OK);
  EXPECT_EQ(status, B_OK);
  EXPECT_TRUE(entries.empty());
}

// Each body breaks one rule of the layout and must be refused with the caller's status left as it
// was. Valid bodies are exactly 12 bytes, the records that the count announces, and the 4-byte
// tail, so both too few and too many bytes are errors.
TEST(DecodeTest, MalformedReadDirRepliesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8> body;
  } cases[] = {
      {"shorter than 16 bytes", std::vector<uint8>(15)},
      {"error with records", read_dir_body(B_ERROR, 1, record("a", 28))},
      {"error with a count", read_dir_body(B_ERROR, 1, {})},
      {"negative count", read_dir_body(B_OK, -1, {})},
      {"count beyond the records", read_dir_body(B_OK, 2, record("a", 28))},
      {"bytes after the records",
       concat({read_dir_body(B_OK, 1, record("a", 28)),
               std::vector<uint8>(4)})},
      {"record past the end", [] {
         // Raises only the length field, at offset 24 of the record that starts at 12. The body
         // has 44 bytes and the record now claims 12 to 43, which still lies inside the body but
         // swallows the 4-byte tail; a check against the body's size alone would accept it.
         std::vector<uint8> body = read_dir_body(B_OK, 1, record("a", 28));
         uint16 reclen = 32;
         memcpy(body.data() + 12 + 24, &reclen, 2);
         return body;
       }()},
      {"record too short", read_dir_body(B_OK, 1, record("", 24))},
      {"length not a multiple of 4", read_dir_body(B_OK, 1, record("a", 29))},
      {"name without terminator", read_dir_body(B_OK, 1, record("abc", 28))},
      {"truncated record", [] {
         // Removes 8 of 48 bytes, more than the 4-byte tail, so the record itself is cut: it
         // claims to end at 44 and the body ends at 40.
         std::vector<uint8> body = read_dir_body(B_OK, 1, record("abc", 32));
         body.resize(body.size() - 8);
         return body;
       }()},
  };
  for (const Case& c : cases) {
    // An arbitrary value that no case produces, used to see that a refused body writes nothing to
    // the status.
    status_t status = 12345;
    std::vector<DirectoryEntry> entries;
    EXPECT_EQ(ostrevel::decode_read_dir_reply(c.body.data(), c.body.size(),
                                              &status, &entries),
              B_BAD_DATA)
        << c.what;
    EXPECT_EQ(status, 12345) << c.what;
  }
}

// Builds an info reply: status at 0, counter count at 4, a version field of 16 bytes at 8, and
// 8-byte counters from 24 on. Counter i holds 1000 + i, so the value a field receives tells which
// position it was read from. The version is copied whole, NUL or not.
std::vector<uint8> info_body(uint32 count, const char (&version)[16],
                             status_t status = B_OK) {
  std::vector<uint8> body(24 + 8 * count);
  memcpy(body.data(), &status, 4);
  memcpy(body.data() + 4, &count, 4);
  memcpy(body.data() + 8, version, 16);
  for (uint32 i = 0; i < count; i++) {
    int64 value = 1000 + i;
    memcpy(body.data() + 24 + 8 * i, &value, 8);
  }
  return body;
}

// Ties each named field to its index on the wire: a field read from a neighbouring position would
// be off by the distance between the two.
TEST(DecodeTest, InfoReplyCountersInWireOrder) {
  const char version[16] = "1.2.3";
  std::vector<uint8> body = info_body(kInfoCounterCount, version);
  ostrevel::ServerInfo info;
  ASSERT_EQ(ostrevel::decode_info_reply(body.data(), body.size(), &info),
            B_OK);
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.uptime, 1000 + kInfoUptime);
  EXPECT_EQ(info.cachedNodes, 1000 + kInfoCachedNodes);
  EXPECT_EQ(info.cachedEntries, 1000 + kInfoCachedEntries);
  EXPECT_EQ(info.completeDirectories, 1000 + kInfoCompleteDirectories);
  EXPECT_EQ(info.watchedNodes, 1000 + kInfoWatchedNodes);
  EXPECT_EQ(info.watchLimit, 1000 + kInfoWatchLimit);
  EXPECT_EQ(info.inotifyWatchLimit, 1000 + kInfoInotifyWatchLimit);
  EXPECT_EQ(info.openDescriptors, 1000 + kInfoOpenDescriptors);
  EXPECT_EQ(info.descriptorLimit, 1000 + kInfoDescriptorLimit);
  EXPECT_EQ(info.residentBytes, 1000 + kInfoResidentBytes);
  EXPECT_EQ(info.requestsServed, 1000 + kInfoRequestsServed);
  EXPECT_EQ(info.notificationsApplied, 1000 + kInfoNotificationsApplied);
  EXPECT_EQ(info.rescans, 1000 + kInfoRescans);
  EXPECT_EQ(info.descriptorLimitHits, 1000 + kInfoDescriptorLimitHits);
  EXPECT_EQ(info.inotifyWatchLimitHits, 1000 + kInfoInotifyWatchLimitHits);

  // An older server's fewer counters leave the rest unknown; a newer one's
  // further counters are skipped.
  body = info_body(2, version);
  ASSERT_EQ(ostrevel::decode_info_reply(body.data(), body.size(), &info),
            B_OK);
  // Of the two counters sent, index 1 holds 1001 and is taken. The fields beyond them must become
  // -1 although `info` still holds the values of the previous decoding.
  EXPECT_EQ(info.cachedNodes, 1001);
  EXPECT_EQ(info.cachedEntries, -1);
  EXPECT_EQ(info.inotifyWatchLimitHits, -1);
  body = info_body(kInfoCounterCount + 3, version);
  ASSERT_EQ(ostrevel::decode_info_reply(body.data(), body.size(), &info),
            B_OK);
  EXPECT_EQ(info.inotifyWatchLimitHits, 1000 + kInfoInotifyWatchLimitHits);
}

TEST(DecodeTest, MalformedInfoRepliesAreRefused) {
  const char version[16] = "0.1.0";
  const char unterminated[16] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x',
                                 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  std::vector<uint8> good = info_body(kInfoCounterCount, version);
  std::vector<uint8> shorter(good.begin(), good.end() - 1);
  std::vector<uint8> longer = good;
  longer.push_back(0);
  // The body has no counters and 24 bytes in total. If the size were computed in 32 bits, 8 *
  // 0x20000000 would become 0 and the expected size exactly 24, so the false count would pass and
  // the reads would run past the end.
  std::vector<uint8> huge = info_body(0, version);
  uint32 count = 0x20000000;  // 8 * count wraps in 32 bits
  memcpy(huge.data() + 4, &count, 4);
  const struct {
    const char* what;
    std::vector<uint8> body;
  } cases[] = {
      {"empty", {}},
      {"header only", std::vector<uint8>(good.begin(), good.begin() + 23)},
      {"a counter cut", shorter},
      {"a byte too many", longer},
      {"count past the body", huge},
      {"error status", info_body(kInfoCounterCount, version, B_ERROR)},
      {"version without terminator",
       info_body(kInfoCounterCount, unterminated)},
  };
  for (const auto& c : cases) {
    // The version is set beforehand because it shows whether a refused reply was partly decoded:
    // it has to survive even in the cases where only the counters are wrong.
    ostrevel::ServerInfo info;
    info.version = "untouched";
    EXPECT_EQ(ostrevel::decode_info_reply(c.body.data(), c.body.size(), &info),
              B_BAD_DATA)
        << c.what;
    EXPECT_EQ(info.version, "untouched") << c.what;
  }
}

TEST(DecodeTest, StatReplyIsExactly64Bytes) {
  // The expected bytes come from the wire struct itself, copied as they lie in memory. The large
  // inode and size catch a narrowing to 32 bits, and the negative device a lost sign.
  stat_reply reply = {};
  reply.status = B_OK;
  // Every field its own value, so that no two can be swapped unseen.
  reply.stat.st_dev = -3;
  reply.stat.st_ino = 12345678901LL;
  reply.stat.st_mode = 0100644;
  reply.stat.st_nlink = 5;
  reply.stat.st_uid = 1000;
  reply.stat.st_gid = 1001;
  reply.stat.st_size = 9876543210LL;
  reply.stat.st_rdev = 7;
  reply.stat.st_blksize = 4096;
  reply.stat.st_atime = 11;
  reply.stat.st_mtime = 22;
  reply.stat.st_ctime = 33;
  reply.stat.st_crtime = 44;
  std::vector<uint8> body(sizeof(reply));
  memcpy(body.data(), &reply, sizeof(reply));

  status_t status = B_ERROR;
  ostrevel::StatRecord st;
  ASSERT_EQ(ostrevel::decode_stat_reply(body.data(), body.size(), &status,
                                        &st),
            B_OK);
  EXPECT_EQ(status, B_OK);
  EXPECT_EQ(st.dev, -3);
  EXPECT_EQ(st.ino, 12345678901LL);
  EXPECT_EQ(st.mode, 0100644u);
  EXPECT_EQ(st.nlink, 5);
  EXPECT_EQ(st.uid, 1000u);
  EXPECT_EQ(st.gid, 1001u);
  EXPECT_EQ(st.size, 9876543210LL);
  EXPECT_EQ(st.rdev, 7);
  EXPECT_EQ(st.blksize, 4096u);
  EXPECT_EQ(st.atime, 11);
  EXPECT_EQ(st.mtime, 22);
  EXPECT_EQ(st.ctime, 33);
  EXPECT_EQ(st.crtime, 44);

  // The sizes are an empty body, one that holds a status and nothing else, and one byte to either
  // side of 64. The contents are zero, so the size is what has to cause the refusal.
  for (size_t size : {size_t(0), size_t(4), size_t(63), size_t(65)}) {
    std::vector<uint8> wrong(size);
    status = 12345;
    EXPECT_EQ(ostrevel::decode_stat_reply(wrong.data(), wrong.size(), &status,
                                          &st),
              B_BAD_DATA)
        << size;
    EXPECT_EQ(status, 12345);
  }
}

// --- Talking to a port -----------------------------------------------------

// A fresh port namespace for the test, removed afterwards.
class ScopedRuntimeDir {
 private:
  // Declared before the variable because the variable's value is a path inside this tree; in
  // return the variable is destroyed first, while the tree still exists.
  testsupport::ScratchTree fTree;
  testsupport::ScopedEnvironmentVariable fVariable{
      OSTREVEL_RUNTIME_DIR_VARIABLE, fTree.Path("ports")};
};

// A stand-in server on a thread: answers each request with what `answer`
// makes of it; `answer` returning false sends nothing. It knows no
// channels, as a server before them.
class FakeServer {
 public:
  // Called on the server's thread, not the test's. Whatever it captures by reference must be
  // declared before the server, so that it outlives the join in the destructor. `code` is 0 and
  // `reply` empty on entry; both are used only when it returns true.
  typedef std::function<bool(const std::vector<uint8>& request, int32* code,
                             std::vector<uint8>* reply)>
      Answer;

  // The port exists before the constructor returns, so a client may connect right away without
  // waiting for the thread to start. A message sent earlier than the first read simply waits in
  // the port.
  explicit FakeServer(Answer answer) : fAnswer(std::move(answer)) {
    fPort = create_port(1, OSTREVEL_PORT_NAME);
    fThread = std::thread([this] { _Serve(); });
  }
  ~FakeServer() {
    // Deleting the port comes first: it makes the blocked call in _Serve fail, which ends the
    // loop. Joining first would wait forever on a thread that nothing wakes.
    delete_port(fPort);
    fThread.join();
  }
  port_id Port() const { return fPort; }
  // Counts the requests taken from the port, answered or not, without the channel handovers, which
  // _Serve drops before counting.
  int32 Requests() const { return fRequests; }
  // Every reply from now on carries a descriptor of `fd` as its shared
  // memory; `fd` stays the caller's.
  void AttachToReplies(int fd) { fReplyMemory = fd; }

 private:
  // Takes one message at a time: waits for its size, reads it into a buffer of that size, and
  // writes the answer to the port named in the request's first 4 bytes. An interrupted call is
  // repeated; any other error, as after delete_port, ends the thread.
  void _Serve() {
    while (true) {
      ssize_t waiting = port_buffer_size(fPort);
      if (waiting == B_INTERRUPTED)
        continue;
      if (waiting < 0)
        return;
      // One byte more than the message, so that the buffer is never empty and data() points to
      // storage even for a message of length 0. The surplus is cut off again after reading.
      std::vector<uint8> request(size_t(waiting) + 1);
      int32 code;
      ssize_t size = read_port(fPort, &code, request.data(), request.size());
      if (size == B_INTERRUPTED)
        continue;
      if (size < 0)
        return;
      request.resize(size_t(size));
      // As a server without channels does: the end that came with the
      // request is closed (read_port), and no reply is sent. The client
      // then stays on its reply port, which these tests watch.
      int32 command = -1;
      if (request.size() >= 8)
        memcpy(&command, request.data() + 4, 4);
      if (command == kChannelCommand)
        continue;
      // Incremented before the answer is made, so a test that has received its reply already finds
      // the request counted.
      fRequests++;
      int32 replyCode = 0;
      std::vector<uint8> reply;
      // A message too short to hold a reply port cannot be answered, and the callback is not even
      // asked; it has still been counted.
      if (request.size() >= 4 && fAnswer(request, &replyCode, &reply)) {
        port_id replyPort;
        memcpy(&replyPort, request.data(), 4);
        // A negative value means that nothing was attached and the plain call is used. The sending
        // with memory is bounded to one second, given in microseconds.
        if (fReplyMemory >= 0) {
          write_port_with_memory(replyPort, replyCode, reply.data(),
                                 reply.size(), fReplyMemory,
                                 B_RELATIVE_TIMEOUT, 1000000);
        } else {
          write_port(replyPort, replyCode, reply.data(), reply.size());
        }
      }
    }
  }

  Answer fAnswer;
  port_id fPort;
  // Atomic because the server's thread increments it while the test reads it; the descriptor below
  // is shared the same way in the other direction.
  std::atomic<int32> fRequests{0};
  std::atomic<int> fReplyMemory{-1};
  std::thread fThread;
};

// A stand-in server that takes channels, as the real one does: each
// request is recorded with the way it came ("port", "channel", or
// "handover" for a channel's request), and answered with a stat reply
// whose inode is its number, back the way it came; the requests whose
// numbers are in `unanswered` get no reply.
class ChannelServer {
 public:
  // The channel set is initialised before the thread starts, so `fReady` needs no lock. A
  // constructor cannot return the error, which is why each test asserts IsReady() first.
  explicit ChannelServer(std::vector<int> unanswered = {})
      : fUnanswered(std::move(unanswered)) {
    fPort = create_port(1, OSTREVEL_PORT_NAME);
    fReady = fSet.Init(fPort) == B_OK;
    fThread = std::thread([this] { _Serve(); });
  }
  ~ChannelServer() {
    delete_port(fPort);
    fThread.join();
  }
  bool IsReady() const { return fReady; }
  // Gives a copy taken under the lock, since the thread may be adding to the list. A way is noted
  // before its reply is sent, so after a call has returned its own entry is there.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(fLock);
    return fSeen;
  }

 private:
  // Numbers the messages as they arrive, and a handover takes a number like any other. A stat, a
  // handover and a stat are therefore 1, 2 and 3, and the stats answer with inodes 1 and 3. Tests
  // use these inodes to tell which request a reply belongs to.
  void _Serve() {
    for (int number = 1;; number++) {
      ostrevel_request request = {};
      platform::FileDescriptor attached;
      platform::PortChannel* from;
      ssize_t size = fSet.Next(&request, sizeof(request), &attached, &from);
      if (size == B_INTERRUPTED)
        continue;
      // The first 8 bytes hold the reply port and the command. An error gives a negative size and
      // also ends here, which is how deleting the port stops the thread.
      if (size < 8)
        return;
      if (request.command == kChannelCommand) {
        _Note("handover");
        platform::PortChannel* channel;
        channel_reply accepted = {B_OK, 0};
        // The received end moves into the set, which from then on also yields the requests that
        // come over it. The acceptance is sent over the new channel itself, not to the reply port.
        if (fSet.Add(std::move(attached), &channel) == B_OK)
          channel->Send(0, &accepted, sizeof(accepted), 0);
        continue;
      }
      // `from` tells where the message came from: null for the port, otherwise the channel that
      // must carry the answer back.
      _Note(from != nullptr ? "channel" : "port");
      if (std::find(fUnanswered.begin(), fUnanswered.end(), number) !=
          fUnanswered.end()) {
        continue;
      }
      // Zero-initialised, so the status is B_OK and the inode is the one field that says anything.
      stat_reply answer = {};
      answer.stat.st_ino = number;
      if (from != nullptr)
        from->Send(0, &answer, sizeof(answer), 0);
      else
        write_port(request.reply_port, 0, &answer, sizeof(answer));
    }
  }

  void _Note(const char* way) {
    std::lock_guard<std::mutex> lock(fLock);
    fSeen.push_back(way);
  }

  std::vector<int> fUnanswered;
  port_id fPort;
  // Touched by the constructor before the thread exists and by the thread afterwards, so it needs
  // no lock, unlike the list of ways.
  platform::PortChannelSet fSet;
  bool fReady = false;
  std::mutex fLock;
  std::vector<std::string> fSeen;
  std::thread fThread;
};

// The first request goes to the port; the channel is handed over with the
// second, which then goes over it, and so do the later ones.
TEST(ClientTest, AsksOverAChannelFromItsSecondRequest) {
  ScopedRuntimeDir runtime;
  ChannelServer server;
  ASSERT_TRUE(server.IsReady());
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  // The missing 2 is the handover, which the second Stat sends before its own request. kFresh
  // keeps the shared table out of the sequence, so each call here is a request to the server.
  for (int64 expected : {1, 3, 4}) {
    status_t status = B_ERROR;
    ostrevel::StatRecord st = {};
    ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
              B_OK);
    EXPECT_EQ(status, B_OK);
    EXPECT_EQ(int64(st.ino), expected);
  }
  EXPECT_EQ(server.Seen(), (std::vector<std::string>{"port", "handover",
                                                     "channel", "channel"}));
}

// A request that times out takes its channel with it: the late reply is
// never read, and the next request hands over a new channel.
TEST(ClientTest, ATimeoutOverAChannelTakesTheChannelWithIt) {
  ScopedRuntimeDir runtime;
  // Request 3 is the second stat: the first stat is 1 and the handover 2. After it times out, the
  // third stat causes handover 4 and is itself number 5.
  ChannelServer server({3});
  ASSERT_TRUE(server.IsReady());
  Client client(200000);
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status;
  ostrevel::StatRecord st = {};
  ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
            B_OK);
  EXPECT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
            B_TIMED_OUT);
  ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
            B_OK);
  EXPECT_EQ(int64(st.ino), 5);
  EXPECT_EQ(server.Seen(),
            (std::vector<std::string>{"port", "handover", "channel",
                                      "handover", "channel"}));
}

// A forked child hands over a channel of its own; the parent's stays its
// own, and each gets the answers to its own requests.
TEST(ClientTest, AForkedChildHandsOverAChannelOfItsOwn) {
  ScopedRuntimeDir runtime;
  ChannelServer server;
  ASSERT_TRUE(server.IsReady());
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status;
  ostrevel::StatRecord st = {};
  // Two stats are needed before the fork: the first goes to the port and only the second sets up
  // the channel that the child then inherits. The second is number 3.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
              B_OK);
  }
  ASSERT_EQ(int64(st.ino), 3);
  // The child has no server thread, since a fork copies only the calling thread; its requests
  // reach the parent's server. The outcome travels as an exit code, because a failed expectation
  // in the child would not fail the parent's test: 1 means that the call failed, 2 that the inode
  // was wrong.
  testsupport::ChildProcess child([&] {
    ostrevel::StatRecord own = {};
    status_t answered;
    if (client.Stat("/", &answered, &own, ostrevel::Freshness::kFresh) !=
        B_OK) {
      return 1;
    }
    return own.ino == 5 ? 0 : 2;
  });
  // Waits for the child before the parent asks again, which fixes the numbering: the child uses 4
  // for its handover and 5 for its stat, and the parent's next stat over its old channel is 6.
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
            B_OK);
  EXPECT_EQ(int64(st.ino), 6);
  EXPECT_EQ(server.Seen(),
            (std::vector<std::string>{"port", "handover", "channel",
                                      "handover", "channel", "channel"}));
}

TEST(ClientTest, ConnectWithoutServer) {
  ScopedRuntimeDir runtime;
  Client client;
  EXPECT_LT(client.Connect(), 0);
  EXPECT_FALSE(client.IsConnected());
  status_t status;
  ostrevel::StatRecord st;
  // A failed Connect leaves the client usable as an object: a later call reports B_NO_INIT and
  // does not try to connect by itself.
  EXPECT_EQ(client.Stat("/", &status, &st), B_NO_INIT);
}

TEST(ClientTest, SendsTheRequestRecordAndDecodesTheReply) {
  ScopedRuntimeDir runtime;
  std::vector<uint8> seen;
  FakeServer server([&](const std::vector<uint8>& request, int32*,
                        std::vector<uint8>* reply) {
    // Written on the server's thread and read by the test only after the reply has arrived, so the
    // exchange over the port puts the two in order. A later request overwrites it, hence the
    // checks before the second Stat.
    seen = request;
    stat_reply answer = {};
    answer.status = B_OK;
    answer.stat.st_ino = 99;
    reply->resize(sizeof(answer));
    memcpy(reply->data(), &answer, sizeof(answer));
    return true;
  });

  Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status = B_ERROR;
  ostrevel::StatRecord st = {};
  ASSERT_EQ(client.Stat("/a/b", &status, &st), B_OK);
  EXPECT_EQ(status, B_OK);
  EXPECT_EQ(int64(st.ino), 99);

  // Reply port, command, the path and its terminator; nothing more.
  ASSERT_EQ(seen.size(), 8u + 5);
  port_id replyPort;
  int32 command;
  memcpy(&replyPort, seen.data(), 4);
  memcpy(&command, seen.data() + 4, 4);
  EXPECT_EQ(replyPort, client.ReplyPort());
  EXPECT_EQ(command, kStatCommand);
  // Both strings are given a length of 5, because without it they would end at the NUL and a
  // missing terminator would go unnoticed.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(seen.data()) + 8, 5),
            std::string("/a/b\0", 5));

  // The reply port is reused.
  port_id first = client.ReplyPort();
  ASSERT_EQ(client.Stat("/", &status, &st), B_OK);
  EXPECT_EQ(client.ReplyPort(), first);
}

TEST(ClientTest, LongPathIsRefusedWithoutSending) {
  ScopedRuntimeDir runtime;
  FakeServer server([](const std::vector<uint8>&, int32*,
                       std::vector<uint8>*) { return false; });
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  // The path has 1024 characters, and its NUL makes 1025 bytes. The server stays silent, so a
  // client that did send it would report a timeout instead of the expected error.
  std::string path = "/" + std::string(1023, 'x');
  status_t status = 12345;
  ostrevel::StatRecord st;
  EXPECT_EQ(client.Stat(path.c_str(), &status, &st), B_NAME_TOO_LONG);
  std::vector<DirectoryEntry> entries;
  EXPECT_EQ(client.ReadDirectory(path.c_str(), &status, &entries),
            B_NAME_TOO_LONG);
  EXPECT_EQ(status, 12345);
  EXPECT_EQ(server.Requests(), 0);
}

TEST(ClientTest, EmptyPathIsRefusedWithoutSending) {
  ScopedRuntimeDir runtime;
  FakeServer server([](const std::vector<uint8>&, int32*,
                       std::vector<uint8>*) { return false; });
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status = 12345;
  ostrevel::StatRecord st;
  std::vector<DirectoryEntry> entries;
  // A null pointer and an empty string are treated alike, and the error differs from the one for a
  // path that is too long.
  for (const char* path : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(client.Stat(path, &status, &st), B_BAD_VALUE);
    EXPECT_EQ(client.ReadDirectory(path, &status, &entries), B_BAD_VALUE);
  }
  EXPECT_EQ(status, 12345);
  EXPECT_EQ(server.Requests(), 0);
}

// A server in a child process that takes one request and then, without
// answering, deletes its port or dies.
TEST(ClientTest, ARequestInFlightSeesTheServerEnd) {
  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "dies" : "deletes its port");
    ScopedRuntimeDir runtime;
    // The pipe carries one byte from the child once its port exists. Without that wait, Connect
    // could look for the name too early and fail.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    testsupport::ChildProcess child([&] {
      port_id port = create_port(1, OSTREVEL_PORT_NAME);
      char byte = 1;
      if (port < 0 || write(ready[1], &byte, 1) != 1)
        return 1;
      // A server without channels: the channel's request goes unanswered
      // (its end closed), the stat is the request in flight.
      ostrevel_request request;
      int32 code;
      do {
        // Set again before each read, so that a read which fails or leaves the command unwritten
        // counts as "keep waiting". The loop is left only when some other command has really
        // arrived.
        request.command = kChannelCommand;
        read_port(port, &code, &request, sizeof(request));
      } while (request.command == kChannelCommand);
      if (!dies) {
        delete_port(port);
        // Keeps the process alive after the port is gone, so that in this case the deletion alone,
        // and not the end of the process, is what the client can notice.
        pause();
      }
      return 0;
    });
    ASSERT_TRUE(child.Started());
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);

    // Far longer than any test takes: only noticing the end returns.
    Client client(60000000);
    ASSERT_EQ(client.Connect(), B_OK);
    status_t status = 12345;
    ostrevel::StatRecord st;
    EXPECT_EQ(client.Stat("/", &status, &st), B_BAD_PORT_ID);
    EXPECT_EQ(status, 12345);
    // A server that lives on could still answer on the old reply port.
    EXPECT_LT(client.ReplyPort(), 0);
  }
}

TEST(ClientTest, MalformedRepliesAreErrors) {
  ScopedRuntimeDir runtime;
  // The last case has the right size for a stat reply, so its message code is the only thing
  // wrong; the others have code 0 and a wrong size. The bodies are zeros, and a client that
  // ignored the check would report success.
  struct Case {
    const char* what;
    int32 code;
    size_t size;
  } cases[] = {
      {"short stat reply", 0, 10},
      {"long stat reply", 0, 100},
      {"empty reply", 0, 0},
      {"other message code", 7, 64},
  };
  for (const Case& c : cases) {
    // A new server for each case: the previous one has deleted its port at the end of its
    // iteration, which frees the name for this one.
    FakeServer server([&](const std::vector<uint8>&, int32* code,
                          std::vector<uint8>* reply) {
      *code = c.code;
      reply->assign(c.size, 0);
      return true;
    });
    Client client;
    ASSERT_EQ(client.Connect(), B_OK);
    status_t status = 12345;
    ostrevel::StatRecord st;
    EXPECT_EQ(client.Stat("/", &status, &st), B_BAD_DATA) << c.what;
    EXPECT_EQ(status, 12345);
  }
}

TEST(ClientTest, TimeoutDiscardsTheLateReply) {
  ScopedRuntimeDir runtime;
  // The first request is never answered; a later one carries the answer
  // both for itself and for the first, late, on the first reply port.
  port_id firstReplyPort = -1;
  FakeServer server([&](const std::vector<uint8>& request, int32*,
                        std::vector<uint8>* reply) {
    port_id replyPort;
    memcpy(&replyPort, request.data(), 4);
    stat_reply answer = {};
    if (firstReplyPort < 0) {
      firstReplyPort = replyPort;
      return false;
    }
    answer.stat.st_ino = 1;
    // Sent before the answer to the current request, so that a client still listening on the old
    // port would read inode 1 first. The result is ignored, since the client may have deleted that
    // port by now.
    write_port(firstReplyPort, 0, &answer, sizeof(answer));
    answer.stat.st_ino = 2;
    reply->resize(sizeof(answer));
    memcpy(reply->data(), &answer, sizeof(answer));
    return true;
  });

  Client client(200000);
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status;
  ostrevel::StatRecord st = {};
  EXPECT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
            B_TIMED_OUT);
  ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
            B_OK);
  EXPECT_EQ(int64(st.ino), 2);
  // A new port is what keeps the late reply apart: replies carry no request number by which a
  // stale one could be recognised on a shared port.
  EXPECT_NE(client.ReplyPort(), firstReplyPort);
}

// A server that answers nothing costs each call one timeout: the stat
// that asks for the shared table first does not ask again after that
// request timed out, and later stats do not ask for the table again.
TEST(ClientTest, AStatAgainstASilentServerWaitsForOneTimeout) {
  ScopedRuntimeDir runtime;
  // Guards the list, which the server's thread fills. It is declared before the server, whose
  // destructor joins the thread, so the thread never uses a destroyed lock.
  std::mutex lock;
  std::vector<int32> commands;
  FakeServer server([&](const std::vector<uint8>& request, int32*,
                        std::vector<uint8>*) {
    int32 command = 0;
    if (request.size() >= 8)
      memcpy(&command, request.data() + 4, 4);
    std::lock_guard<std::mutex> guard(lock);
    commands.push_back(command);
    return false;
  });
  Client client(100000);
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status = 12345;
  ostrevel::StatRecord st = {};
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(client.Stat("/", &status, &st), B_TIMED_OUT) << i;
  EXPECT_EQ(status, 12345);
  // Each was read before its call timed out.
  std::lock_guard<std::mutex> guard(lock);
  // One command for each of the three calls: the first Stat is an ordinary request, the second
  // asks for the table and gives up with it, and the third is an ordinary request again.
  EXPECT_EQ(commands, (std::vector<int32>{kStatCommand, kStatTableCommand,
                                          kStatCommand}));
}

// A table is trusted only while its server beats: one just mapped is
// checked before its first answer, and a heartbeat later than the
// client's clock is no sign of life.
TEST(ClientTest, ATableIsUsedOnlyWhileItsHeartbeatIsRecent) {
  const struct {
    const char* what;
    bigtime_t beatAge;  // how long before the client's now the server beat
    bool answered;
  } kCases[] = {
      {"beats now", 0, true},
      {"silent for 10 s", 10000000, false},
      {"a minute ahead", -60000000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ScopedRuntimeDir runtime;
    const uint64 generation = 7;
    platform::SharedMemory memory;
    // A region for 16 slots is enough, as only the root's record is filled in. The object stays in
    // scope longer than the server, which attaches its descriptor to replies.
    ASSERT_EQ(memory.Create("forged", StatTable::RegionSize(16)), B_OK);
    StatTable table;
    ASSERT_EQ(table.Format(memory.Address(), memory.Size(), generation),
              B_OK);
    platform::full_stat root = {};
    root.st_ino = 2;
    root.st_mode = 040755;
    table.SetRecord(StatTable::kRootSlot, &root);
    // Subtracting a negative age gives a time ahead: -60000000 puts the heartbeat one minute after
    // the client's clock. A check that looked only for "older than the limit" would accept that
    // one.
    table.Beat(system_time() - c.beatAge);

    FakeServer server([&](const std::vector<uint8>&, int32*,
                          std::vector<uint8>* reply) {
      // The generation equals the one the table was formatted with. The same reply, with the
      // memory attached, goes to every request, so it serves the request for the table and the
      // probe alike.
      stat_table_reply answer = {B_OK, 0, generation};
      reply->resize(sizeof(answer));
      memcpy(reply->data(), &answer, sizeof(answer));
      return true;
    });
    server.AttachToReplies(memory.Descriptor());
    Client client;
    ASSERT_EQ(client.Connect(), B_OK);
    // Lagging answers: this server hands out no probe of its queue, and
    // the heartbeat alone is what is tried.
    const ostrevel::Freshness lagging = ostrevel::Freshness::kLagging;
    ostrevel::StatRecord st = {};
    EXPECT_EQ(client.StatShared("/", &st, lagging), c.answered);
    EXPECT_EQ(server.Requests(), 2);  // the table, then its probe
    EXPECT_EQ(client.StatShared("/", &st, lagging), c.answered);
    // Only the answers of Stat are counted.
    EXPECT_EQ(client.SharedAnswers(), 0u);
    if (c.answered) {
      EXPECT_EQ(st.ino, 2);
      status_t status = B_ERROR;
      st = {};
      EXPECT_EQ(client.Stat("/", &status, &st, lagging), B_OK);
      EXPECT_EQ(status, B_OK);
      EXPECT_EQ(st.ino, 2);
      EXPECT_EQ(client.SharedAnswers(), 1u);
      // Still two requests after three lookups: once the table has been checked, neither the
      // second StatShared nor the Stat asks the server.
      EXPECT_EQ(server.Requests(), 2);
    }
  }
}

// The descriptors of this process open on the root directory.
int descriptors_of_the_root() {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "/")
      count++;
  }
  return count;
}

// A program that links the library holds no descriptor it does not use:
// the reserve that a server keeps against a shortage of descriptors is not
// taken by a client.
TEST(ClientTest, AClientKeepsNoDescriptorReserve) {
  // Counted before this process uses any port (the fake server's included).
  const int before = descriptors_of_the_root();
  ScopedRuntimeDir runtime;
  FakeServer server([](const std::vector<uint8>&, int32*,
                       std::vector<uint8>* reply) {
    stat_reply answer = {};
    reply->resize(sizeof(answer));
    memcpy(reply->data(), &answer, sizeof(answer));
    return true;
  });
  {
    // The inner scope allows two counts: one while the client is connected and has made a request,
    // and one after its destruction. Both are compared with the earlier count, not with 0, as the
    // process may have been started with the root open.
    Client client;
    ASSERT_EQ(client.Connect(), B_OK);
    status_t status;
    ostrevel::StatRecord st;
    ASSERT_EQ(client.Stat("/", &status, &st, ostrevel::Freshness::kFresh),
              B_OK);
    EXPECT_EQ(descriptors_of_the_root(), before);
  }
  EXPECT_EQ(descriptors_of_the_root(), before);
}

TEST(ClientTest, SendRawPatchesTheReplyPortOnly) {
  ScopedRuntimeDir runtime;
  std::vector<uint8> seen;
  FakeServer server([&](const std::vector<uint8>& request, int32* code,
                        std::vector<uint8>* reply) {
    seen = request;
    *code = 5;
    // Three bytes under message code 5 are no valid reply to a stat, yet SendRaw must hand them
    // on: it checks neither the code nor the body.
    reply->assign({1, 2, 3});
    return true;
  });
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);

  std::vector<uint8> reply;
  // The four 9s stand where the reply port goes and must be replaced; the other five bytes must
  // arrive unchanged, and the message must keep its length of 9.
  ASSERT_EQ(client.SendRaw({9, 9, 9, 9, 1, 2, 3, 4, 5}, &reply), B_OK);
  EXPECT_EQ(reply, (std::vector<uint8>{1, 2, 3}));
  ASSERT_EQ(seen.size(), 9u);
  port_id replyPort;
  memcpy(&replyPort, seen.data(), 4);
  EXPECT_EQ(replyPort, client.ReplyPort());
  EXPECT_EQ(std::vector<uint8>(seen.begin() + 4, seen.end()),
            (std::vector<uint8>{1, 2, 3, 4, 5}));
}

// --- The full-record requests ----------------------------------------

platform::full_stat sample_full_stat(int64 ino) {
  platform::full_stat st = {};
  st.st_dev_major = 259;
  st.st_dev_minor = 3;
  st.st_ino = ino;
  st.st_mode = 0100644;
  st.st_nlink = 2;
  st.st_size = 12345;
  st.st_blocks = 24;
  st.st_blksize = 4096;
  st.st_atim = {1700000000, 1};
  st.st_mtim = {1700000001, 999999999};
  st.st_ctim = {1700000002, 3};
  st.st_btim = {1600000000, 4};
  st.st_flags = platform::kBirthTimeKnown;
  return st;
}

std::vector<uint8> full_header_bytes(status_t status, int32 count) {
  full_reply_header header = {status, count};
  const uint8* bytes = reinterpret_cast<const uint8*>(&header);
  return std::vector<uint8>(bytes, bytes + sizeof(header));
}

// Builds one full record. `reclenDelta` changes only the length written in the record, while the
// bytes keep their true size, so a value other than 0 makes the two disagree. For an error status
// the stat part stays zero, as there is nothing to report.
std::vector<uint8> full_dirent(const std::string& name, status_t status,
                               int64 ino, int reclenDelta = 0) {
  ostrevel_full_dirent fields = {};
  fields.d_dev = 3;
  fields.d_pdev = 4;
  fields.d_ino = ino;
  fields.d_pino = 9;
  fields.d_reclen = uint16(get_full_dirent_size(name.c_str()) + reclenDelta);
  fields.d_status = status;
  if (status == B_OK)
    fields.d_stat = sample_full_stat(ino);
  std::vector<uint8> bytes(get_full_dirent_size(name.c_str()));
  // Copies the fields only up to where the name begins, not the whole struct. The zero-filled
  // vector supplies the NUL and the padding after the name.
  memcpy(bytes.data(), &fields, kFullDirentNameOffset);
  memcpy(bytes.data() + kFullDirentNameOffset, name.data(), name.size());
  return bytes;
}

TEST(DecodeTest, FullReadDirReplyRecords) {
  std::vector<uint8> body =
      concat({full_header_bytes(B_OK, 2), full_dirent("abcd", B_OK, 70),
              full_dirent("gone", B_ENTRY_NOT_FOUND, 71)});
  status_t status = 1;
  std::vector<ostrevel::FullDirectoryEntry> entries;
  ASSERT_EQ(ostrevel::decode_read_dir_full_reply(body.data(), body.size(),
                                                 &status, &entries),
            B_OK);
  EXPECT_EQ(status, B_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "abcd");
  EXPECT_EQ(entries[0].device, 3);
  EXPECT_EQ(entries[0].parentDevice, 4);
  EXPECT_EQ(entries[0].node, 70);
  EXPECT_EQ(entries[0].parentNode, 9);
  EXPECT_EQ(entries[0].status, B_OK);
  const ostrevel::FullStatRecord& r = entries[0].record;
  EXPECT_EQ(r.devMajor, 259u);
  EXPECT_EQ(r.devMinor, 3u);
  EXPECT_EQ(r.ino, 70);
  EXPECT_EQ(r.nlink, 2u);
  EXPECT_EQ(r.blocks, 24);
  EXPECT_EQ(r.mtime.seconds, 1700000001);
  EXPECT_EQ(r.mtime.nanoseconds, 999999999u);
  EXPECT_EQ(r.btime.nanoseconds, 4u);
  EXPECT_TRUE(r.hasBirthTime);
  EXPECT_EQ(entries[1].name, "gone");
  EXPECT_EQ(entries[1].status, B_ENTRY_NOT_FOUND);
  // The record of a failed entry is zero although the entry's node is 71: the node comes from the
  // directory, the record from a stat that failed.
  EXPECT_EQ(entries[1].record.ino, 0);

  body = full_header_bytes(B_NOT_A_DIRECTORY, 0);
  ASSERT_EQ(ostrevel::decode_read_dir_full_reply(body.data(), body.size(),
                                                 &status, &entries),
            B_OK);
  EXPECT_EQ(status, B_NOT_A_DIRECTORY);
  EXPECT_TRUE(entries.empty());
}

TEST(DecodeTest, MalformedFullRepliesAreRefused) {
  std::vector<uint8> good = full_dirent("abc", B_OK, 1);
  std::vector<uint8> unterminated = good;
  // Fills the padding as well as the name. Overwriting only the NUL could leave a zero in the
  // padding that would end the name.
  std::fill(unterminated.begin() + kFullDirentNameOffset, unterminated.end(),
            'x');
  struct Case {
    const char* what;
    std::vector<uint8> body;
  } cases[] = {
      {"short header", {0, 0, 0, 0}},
      {"negative count", full_header_bytes(B_OK, -1)},
      {"error with a count", full_header_bytes(B_IO_ERROR, 1)},
      {"error with bytes", concat({full_header_bytes(B_IO_ERROR, 0), good})},
      {"missing record", full_header_bytes(B_OK, 1)},
      {"record cut", concat({full_header_bytes(B_OK, 1),
                             std::vector<uint8>(good.begin(),
                                                good.end() - 4)})},
      {"record length not a multiple of 4",
       concat({full_header_bytes(B_OK, 1), full_dirent("abc", B_OK, 1, -2)})},
      {"record length past the end",
       concat({full_header_bytes(B_OK, 1), full_dirent("abc", B_OK, 1, 4)})},
      {"name without NUL", concat({full_header_bytes(B_OK, 1), unterminated})},
      {"bytes after the last record",
       concat({full_header_bytes(B_OK, 1), good, {0, 0, 0, 0}})},
  };
  for (const Case& c : cases) {
    status_t status = 12345;
    // Starts with one entry, so that the check of the size below also shows that a refused reply
    // neither clears nor extends the caller's vector.
    std::vector<ostrevel::FullDirectoryEntry> entries(1);
    EXPECT_EQ(ostrevel::decode_read_dir_full_reply(c.body.data(),
                                                   c.body.size(), &status,
                                                   &entries),
              B_BAD_DATA)
        << c.what;
    EXPECT_EQ(status, 12345) << c.what;
    EXPECT_EQ(entries.size(), 1u) << c.what;
  }
}

// Builds the reply to a request for several paths: the header, then one fixed-size record per
// element of `paths`. A successful record gets its index as the inode; a failed one has a zero
// stat part.
std::vector<uint8> stat_many_body(status_t status,
                                  const std::vector<status_t>& paths) {
  std::vector<uint8> body = full_header_bytes(status, int32(paths.size()));
  for (size_t i = 0; i < paths.size(); i++) {
    stat_many_record record = {};
    record.status = paths[i];
    if (paths[i] == B_OK)
      record.stat = sample_full_stat(int64(i));
    const uint8* bytes = reinterpret_cast<const uint8*>(&record);
    body.insert(body.end(), bytes, bytes + sizeof(record));
  }
  return body;
}

TEST(DecodeTest, StatManyReplyHasOneRecordPerPath) {
  std::vector<uint8> body = stat_many_body(B_OK, {B_OK, B_ENTRY_NOT_FOUND});
  status_t status = 1;
  std::vector<ostrevel::PathStat> results;
  ASSERT_EQ(ostrevel::decode_stat_many_reply(body.data(), body.size(), 2,
                                             &status, &results),
            B_OK);
  EXPECT_EQ(status, B_OK);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, B_OK);
  EXPECT_EQ(results[0].record.mtime.nanoseconds, 999999999u);
  EXPECT_EQ(results[1].status, B_ENTRY_NOT_FOUND);

  // Another number of records than paths sent, or a cut record.
  for (size_t expected : {1, 3}) {
    EXPECT_EQ(ostrevel::decode_stat_many_reply(body.data(), body.size(),
                                               expected, &status, &results),
              B_BAD_DATA);
  }
  EXPECT_EQ(ostrevel::decode_stat_many_reply(body.data(), body.size() - 1, 2,
                                             &status, &results),
            B_BAD_DATA);
  // A request refused as a whole has no records, and the count of 0 is then accepted although two
  // paths were sent. The results of the earlier decoding must be gone.
  body = full_header_bytes(B_NO_MEMORY, 0);
  ASSERT_EQ(ostrevel::decode_stat_many_reply(body.data(), body.size(), 2,
                                             &status, &results),
            B_OK);
  EXPECT_EQ(status, B_NO_MEMORY);
  EXPECT_TRUE(results.empty());
}

// Two routes lead from a full record to the short one: through the client's own conversion and
// through the platform's stat. They have to agree, so that a caller gets the same answer whichever
// request supplied it.
TEST(DecodeTest, ShortRecordIsTheStatRequestsRecord) {
  platform::full_stat full = sample_full_stat(42);
  for (bool birth : {true, false}) {
    full.st_flags = birth ? platform::kBirthTimeKnown : 0;
    ostrevel::StatRecord got = ostrevel::short_record(
        ostrevel::full_record(full));
    ostrevel::StatRecord want = ostrevel::stat_record(platform::to_stat(full));
    // Field by field: the public record has padding, whose bytes are not
    // part of its value.
    auto fields = [](const ostrevel::StatRecord& r) {
      return std::tie(r.dev, r.ino, r.mode, r.nlink, r.uid, r.gid, r.size,
                      r.rdev, r.blksize, r.atime, r.mtime, r.ctime, r.crtime);
    };
    EXPECT_TRUE(fields(got) == fields(want)) << birth;
    // The device number packs major and minor: 259 is 0x103, shifted left by 20 bits it is
    // 0x10300000, and the minor 3 is added.
    EXPECT_EQ(got.dev, 0x10300003);
    // Without a known birth time the creation time falls back to the modification time,
    // 1700000001, although the full record still holds 1600000000 in its birth field.
    EXPECT_EQ(got.crtime, birth ? 1600000000 : 1700000001);
  }
}

TEST(ClientTest, StatManySplitsAtTheServersLimitAndKeepsTheOrder) {
  ScopedRuntimeDir runtime;
  // Answers each path with its number in the request and its length as
  // the inode; refuses the third request as a whole.
  std::vector<size_t> pathsPerRequest;
  FakeServer server([&](const std::vector<uint8>& request, int32*,
                        std::vector<uint8>* reply) {
    int32 command;
    memcpy(&command, request.data() + 4, 4);
    EXPECT_EQ(command, kStatManyCommand);
    EXPECT_EQ(request.back(), 0);
    std::vector<status_t> statuses;
    std::vector<int64> lengths;
    // The paths follow the 8 bytes of reply port and command, each ended by a NUL. For "/p" and
    // "/pp" the NULs are at 10 and 14, which gives the lengths 2 and 3.
    size_t start = 8;
    for (size_t i = 8; i < request.size(); i++) {
      if (request[i] == 0) {
        lengths.push_back(int64(i - start));
        statuses.push_back(B_OK);
        start = i + 1;
      }
    }
    pathsPerRequest.push_back(statuses.size());
    if (pathsPerRequest.size() == 3) {
      *reply = full_header_bytes(B_NO_MEMORY, 0);
      return true;
    }
    *reply = stat_many_body(B_OK, statuses);
    for (size_t i = 0; i < lengths.size(); i++)
      memcpy(reply->data() + 8 + i * 116 + 4 + 8, &lengths[i], 8);
    return true;
  });
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);

  std::vector<ostrevel::PathStat> results;
  // With no paths the call succeeds without asking the server.
  ASSERT_EQ(client.StatMany({}, &results), B_OK);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(server.Requests(), 0);

  // Twice the limit, and one more path for a third request; among them a
  // path too long to send and one that a NUL would split.
  std::vector<std::string> paths;
  // The names have 2 to 8 characters in turn, so neighbouring paths differ in length and a result
  // that moved by one place would have the wrong inode.
  for (size_t i = 0; i < 2 * kMaxStatManyPaths + 3; i++)
    paths.push_back("/" + std::string(1 + i % 7, 'p'));
  // This path is one character over the limit. It and the next one are answered by the client
  // itself, so of 2 * limit + 3 paths 2 * limit + 1 are sent: two full requests and one with a
  // single path. Their results still have to appear at 5 and 6, with those after them not shifted.
  paths[5] = "/" + std::string(kMaxRequestPathLength, 'l');
  // The explicit length keeps the NUL inside the string. Sent as it is, the path would arrive as
  // two, "/a" and "b", and each later result would belong to the wrong path.
  paths[6] = std::string("/a\0b", 4);
  ASSERT_EQ(client.StatMany(paths, &results), B_OK);
  EXPECT_EQ(pathsPerRequest,
            (std::vector<size_t>{kMaxStatManyPaths, kMaxStatManyPaths, 1}));
  ASSERT_EQ(results.size(), paths.size());
  // Leaves out the last path, which was alone in the refused third request and is checked after
  // the loop. The call as a whole returned B_OK nevertheless: the refusal appears only in the
  // results of the paths concerned.
  for (size_t i = 0; i + 1 < paths.size(); i++) {
    SCOPED_TRACE(i);
    if (i == 5) {
      EXPECT_EQ(results[i].status, B_NAME_TOO_LONG);
    } else if (i == 6) {
      EXPECT_EQ(results[i].status, B_BAD_VALUE);
    } else {
      ASSERT_EQ(results[i].status, B_OK);
      ASSERT_EQ(results[i].record.ino, int64(paths[i].size()));
    }
  }
  // The refused request refuses its one path.
  EXPECT_EQ(results.back().status, B_NO_MEMORY);
}

TEST(ClientTest, FullListingIsOneRequest) {
  ScopedRuntimeDir runtime;
  std::vector<uint8> seen;
  FakeServer server([&](const std::vector<uint8>& request, int32*,
                        std::vector<uint8>* reply) {
    seen = request;
    *reply = concat({full_header_bytes(B_OK, 1), full_dirent(".", B_OK, 5)});
    return true;
  });
  Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status = 1;
  std::vector<ostrevel::FullDirectoryEntry> entries;
  ASSERT_EQ(client.ReadDirectoryFull("/d", &status, &entries), B_OK);
  EXPECT_EQ(status, B_OK);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].record.ino, 5);
  // The request has the same form as a stat's: 8 bytes, then "/d" and its NUL.
  ASSERT_EQ(seen.size(), 8u + 3);
  int32 command;
  memcpy(&command, seen.data() + 4, 4);
  EXPECT_EQ(command, kReadDirFullCommand);
  // The record came with the listing, so no further request for the entry may have been made.
  EXPECT_EQ(server.Requests(), 1);
}

}  // namespace
