#include "server/RequestHandlers.h"

#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/Node.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/FileSystem.h"
#include "platform/kernel/OS.h"
#include "platform/base/Seams.h"
#include "testsupport/ScratchTree.h"

namespace {

// The node manager is initialised once for the process, in a port
// namespace of its own. Trees stay until the process ends, so that no inode
// number of a cached node is given to a later test's node while the cache
// may still hold it.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static testsupport::ScratchTree sBase(testsupport::ScratchTree::kUntilExit);
    ASSERT_TRUE(sBase.IsValid());
    setenv("OSTREVEL_RUNTIME_DIR", sBase.Path("ports").c_str(), 1);
    ASSERT_EQ(NodeManager::GetDefault()->Init(), B_OK);
  }
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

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
    fReplyPort = create_port(1, nullptr);
    ASSERT_GT(fReplyPort, 0);
  }
  void TearDown() override {
    delete_port(fReplyPort);
    platform::clear_failures();
  }

  std::string Path(const std::string& relative) const {
    return fTree.Path(relative);
  }
  void MakeFile(const std::string& relative) { fTree.MakeFile(relative, "x"); }

  // Runs a handler as the request loop does and gives the body of its reply.
  std::vector<uint8> Ask(int32 command, const std::string& path) {
    ostrevel_request request = {};
    request.reply_port = fReplyPort;
    request.command = command;
    strncpy(request.path, path.c_str(), sizeof(request.path) - 1);
    std::vector<uint8> reply;
    {
      BAutolock locker(NodeManager::GetDefault());
      if (command == kStatCommand)
        make_stat_reply(request, &reply);
      else
        make_read_dir_reply(request, &reply);
    }
    EXPECT_EQ(write_port(fReplyPort, 0, reply.data(), reply.size()), B_OK);
    ssize_t size = port_buffer_size_etc(fReplyPort, B_RELATIVE_TIMEOUT,
                                        10000000);
    EXPECT_GE(size, 0);
    if (size < 0)
      return {};
    std::vector<uint8> body(size_t(size) + 1);
    int32 code = -1;
    ssize_t read = read_port(fReplyPort, &code, body.data(), body.size());
    EXPECT_EQ(read, size);
    EXPECT_EQ(code, 0);
    body.resize(size_t(size));
    return body;
  }

  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
  port_id fReplyPort = -1;
};

TEST_F(RequestHandlersTest, StatAnswersTheRecordOfTheFinalTarget) {
  MakeFile("file");
  fTree.MakeLink("file", "link");
  platform::stat expected;
  ASSERT_EQ(platform::lstat(Path("file").c_str(), &expected), 0);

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
    EXPECT_EQ(field<platform::dev_t>(body, r.offset), r.node->st_dev);
    EXPECT_EQ(field<platform::dev_t>(body, r.offset + 4), dir.st_dev);
    EXPECT_EQ(field<platform::ino_t>(body, r.offset + 8), int64(r.node->st_ino));
    EXPECT_EQ(field<platform::ino_t>(body, r.offset + 16), int64(dir.st_ino));
    EXPECT_EQ(field<uint16>(body, r.offset + 24), r.reclen);
    size_t length = strlen(r.name);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(body.data()) + r.offset + 26,
                          length),
              r.name);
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
  ASSERT_EQ(field<int32>(first, 4), 7);

  platform::reset_call_counts();
  std::vector<uint8> second = Ask(kReadDirCommand, Path("d"));
  EXPECT_EQ(platform::call_count(platform::Call::kOpendir), 0);
  EXPECT_EQ(platform::call_count(platform::Call::kLstat), 0);
  EXPECT_EQ(second, first);
}

TEST_F(RequestHandlersTest, ListingErrorOfTheFileSystemIsTheStatus) {
  fTree.MakeDirectory("d");
  platform::inject_failure(platform::Call::kOpendir, B_PERMISSION_DENIED);
  std::vector<uint8> body = Ask(kReadDirCommand, Path("d"));
  ASSERT_EQ(body.size(), 16u);
  EXPECT_EQ(field<status_t>(body, 0), B_PERMISSION_DENIED);
  EXPECT_EQ(field<int32>(body, 4), 0);

  // The directory stays unread, and the next listing reads it.
  body = Ask(kReadDirCommand, Path("d"));
  EXPECT_EQ(field<status_t>(body, 0), B_OK);
  EXPECT_EQ(field<int32>(body, 4), 2);
}

TEST_F(RequestHandlersTest, StatRefreshErrorIsTheStatus) {
  MakeFile("file");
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
  platform::inject_failure(platform::Call::kLstat, B_IO_ERROR);
  std::vector<uint8> body = Ask(kStatCommand, Path("file"));
  ASSERT_EQ(body.size(), 64u);
  EXPECT_EQ(field<status_t>(body, 0), B_IO_ERROR);
  for (size_t i = 4; i < body.size(); i++)
    ASSERT_EQ(body[i], 0) << "byte " << i;
}

TEST_F(RequestHandlersTest, StatusRepliesHaveTheSizeOfTheirCommand) {
  std::vector<uint8> reply;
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

}  // namespace
