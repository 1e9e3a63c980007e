#include "server/WatchHandlers.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/NodeManager.h"
#include "manager/WatchedRoots.h"
#include "platform/kit/Autolock.h"
#include "testsupport/ScratchTree.h"

namespace {

// The node manager is initialised for the process by the environment of
// the handlers' test binary (RequestHandlersTest.cpp).

// A since request for `root` and `token`, as a client sends it.
std::vector<uint8> since_request(const std::string& root,
                                 const std::string& token) {
  std::vector<uint8> message(kStatManyHeaderSize, 0);
  const int32 command = kSinceCommand;
  memcpy(message.data() + offsetof(ostrevel_request, command), &command,
         sizeof(command));
  message.insert(message.end(), root.begin(), root.end());
  message.push_back(0);
  message.insert(message.end(), token.begin(), token.end());
  message.push_back(0);
  return message;
}

// A since-query made when the changes reported before it may not all be
// applied yet (the request thread's wait gave up) answers "everything",
// never an answer that could leave one out, and the token of now.
TEST(WatchHandlersTest, ASinceQueryNotCaughtUpAnswersEverything) {
  testsupport::ScratchTree tree;
  ASSERT_TRUE(tree.IsValid());
  tree.MakeDirectory("root");
  tree.MakeFile("root/a", "x");
  const std::string root = tree.Path("root");
  BAutolock locker(NodeManager::GetDefault());
  WatchedRoots::Progress progress;
  int32 limit;
  do {
    ASSERT_EQ(NodeManager::GetDefault()->GetWatchedRoots()->Watch(
                  root.c_str(), &progress, &limit),
              B_OK);
  } while (!progress.done);

  const std::vector<uint8> request = since_request(root, progress.token);
  for (bool current : {true, false}) {
    SCOPED_TRACE(current ? "caught up" : "not caught up");
    std::vector<uint8> reply;
    make_since_reply(request.data(), request.size(), current, &reply);
    since_reply_header header;
    ASSERT_EQ(reply.size(), sizeof(header) + progress.token.size() + 1);
    memcpy(&header, reply.data(), sizeof(header));
    EXPECT_EQ(header.status, B_OK);
    EXPECT_EQ(header.everything, current ? 0u : 1u);
    EXPECT_EQ(header.count, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()) +
                          sizeof(header)),
              progress.token);
  }
}

}  // namespace
