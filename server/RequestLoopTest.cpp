#include "server/RequestLoop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager/NodeManager.h"
#include "platform/kit/Application.h"
#include "platform/kit/Autolock.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/PortChannel.h"
#include "platform/kernel/PortMessage.h"
#include "platform/base/Seams.h"
#include "server/RequestKind.h"
#include "testsupport/Polling.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace {

const char kSignature[] = "application/x-vnd.orvek.pondrel";

// Each case runs the request thread beside an application loop, as the
// server's main does, in a child process of its own: the node manager is
// initialised once per process. The child's exit code tells what it saw.
// The test process itself starts no thread, so the children are forked
// from a single-threaded process.
enum Outcome {
  kAsExpected = 0,
  kPortStillThere = 10,
  kWrongExitValue = 11,
  kNoReply = 12,
  kWrongReply = 13,
  kSetUpFailed = 14,
  kAnsweredUnknown = 15,
};

class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fTree.IsValid()); }

  testsupport::ScratchTree fTree;
  testsupport::ScopedEnvironmentVariable fRuntimeDir{"OSTREVEL_RUNTIME_DIR",
                                                     fTree.Path("ports")};
};

// Starts the request thread on a new request port while `application`
// exists, runs the application loop until it is told to quit, then ends as
// main does. Gives the outcome: whether main's own delete_port found the
// port gone (`portGone`) and the thread's exit value.
struct ServeResult {
  bool portGone;
  status_t exitValue;
};

ServeResult serve(BApplication& application, port_id port) {
  thread_id thread = spawn_thread(request_loop, "request loop",
                                  B_NORMAL_PRIORITY, &port);
  if (resume_thread(thread) != B_OK)
    exit(kSetUpFailed);
  application.Run();
  ServeResult result;
  result.portGone = delete_port(port) != B_OK;
  result.exitValue = -100;
  wait_for_thread(thread, &result.exitValue);
  return result;
}

// Serves while `client` runs on a thread of its own, as another process
// would, and has the application quit once it is done. The outcome is the
// client's, unless the request thread then did not end as a quit from
// outside makes it: without deleting the port, with exit value 0.
template <typename Client>
int serve_client(BApplication& application, port_id port, Client client) {
  int outcome = kAsExpected;
  std::thread thread([&] {
    outcome = client();
    be_app->PostMessage(B_QUIT_REQUESTED);
  });
  ServeResult result = serve(application, port);
  thread.join();
  if (outcome != kAsExpected)
    return outcome;
  if (result.portGone)
    return kPortStillThere;
  return result.exitValue == 0 ? kAsExpected : kWrongExitValue;
}

// A failing read while the port exists: the request thread deletes the port
// itself and asks the application to quit.
int read_failure_ends_the_process() {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");
  platform::inject_failure(platform::Call::kReadPort, B_IO_ERROR);
  ServeResult result = serve(application, port);
  if (!result.portGone)
    return kPortStillThere;
  return result.exitValue == 0 ? kAsExpected : kWrongExitValue;
}

TEST_F(RequestLoopTest, ReadFailureWhileThePortExistsQuitsTheApplication) {
  EXPECT_EXIT(exit(read_failure_ends_the_process()),
              ::testing::ExitedWithCode(kAsExpected), "^$");
}

// Interrupted reads are retried: the request after them is answered. Then
// the application is told to quit from outside, and the request thread ends
// without posting anything.
int interrupted_reads_are_retried() {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");
  platform::inject_failure(platform::Call::kReadPort, B_INTERRUPTED, 3);

  return serve_client(application, port, [&] {
    port_id replyPort = create_port(1, nullptr);
    ostrevel_request request = {};
    request.reply_port = replyPort;
    request.command = kStatCommand;
    strcpy(request.path, "/");
    write_port(port, 0, &request, 10);
    // Waits without reading: the injected interrupts are all the request
    // thread's once the reply is there.
    stat_reply reply;
    int32 code;
    ssize_t size = port_buffer_size_etc(replyPort, B_RELATIVE_TIMEOUT,
                                        20000000);
    if (size >= 0)
      size = read_port(replyPort, &code, &reply, sizeof(reply));
    if (size < 0)
      return kNoReply;
    if (size != sizeof(reply) || reply.status != B_OK)
      return kWrongReply;
    return kAsExpected;
  });
}

TEST_F(RequestLoopTest, InterruptedReadsAreRetried) {
  EXPECT_EXIT(exit(interrupted_reads_are_retried()),
              ::testing::ExitedWithCode(kAsExpected), "^$");
}

// A node manager that cannot start: the message, and a server that does
// not stay alive with nobody reading its port.
int init_failure_ends_the_process() {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");
  platform::inject_failure(platform::Call::kLstat, B_PERMISSION_DENIED);
  ServeResult result = serve(application, port);
  if (!result.portGone)
    return kPortStillThere;
  return result.exitValue == kRequestLoopInitFailed ? kAsExpected
                                                    : kWrongExitValue;
}

TEST_F(RequestLoopTest, InitFailureIsReportedAndEndsTheProcess) {
  std::string expected = std::string("^Failed to init node manager: ") +
                         platform::strerror(B_PERMISSION_DENIED) + "\n$";
  EXPECT_EXIT(exit(init_failure_ends_the_process()),
              ::testing::ExitedWithCode(kAsExpected), expected);
}

// Unknown commands are reported and get no reply; short messages are
// dropped; a request naming the request port as its reply port is dropped.
int bad_requests_get_no_reply() {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");

  return serve_client(application, port, [&] {
    port_id replyPort = create_port(1, nullptr);
    ostrevel_request request = {};
    request.reply_port = replyPort;
    strcpy(request.path, "/");
    request.command = 7;
    write_port(port, 0, &request, sizeof(request));
    request.command = kStatCommand;
    write_port(port, 0, &request, 9);
    ostrevel_request loop = request;
    loop.reply_port = port;
    write_port(port, 0, &loop, 10);
    // Answered after all of the above, and alone.
    request.command = kReadDirCommand;
    write_port(port, 0, &request, 10);
    ssize_t size = port_buffer_size_etc(replyPort, B_RELATIVE_TIMEOUT,
                                        20000000);
    uint8 reply[65536];
    int32 code;
    if (size >= 0)
      size = read_port(replyPort, &code, reply, sizeof(reply));
    if (size < 0)
      return kNoReply;
    if (size == ssize_t(sizeof(stat_reply)))
      return kWrongReply;
    if (port_buffer_size_etc(replyPort, B_RELATIVE_TIMEOUT, 0) >= 0)
      return kWrongReply;
    return kAsExpected;
  });
}

TEST_F(RequestLoopTest, BadRequestsGetNoReply) {
  EXPECT_EXIT(exit(bad_requests_get_no_reply()),
              ::testing::ExitedWithCode(kAsExpected),
              "^Unknown command: 7\n$");
}

// A channel handed over with the channel request is answered over itself,
// and the requests sent over it get their replies over it, none at the
// reply port named in them; an end that is not a channel is closed
// unanswered; a client that closes its end leaves the others served.
int channels_carry_requests_and_replies(const std::string& directory) {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");

  return serve_client(application, port, [&]() -> int {
    port_id replyPort = create_port(1, nullptr);
    ostrevel_request request = {};
    request.reply_port = replyPort;
    request.command = kChannelCommand;
    strcpy(request.path, "/");
    std::vector<uint8> kept;
    platform::PortMessage message(&kept);

    // Not a channel: closed, no reply.
    int ends[2];
    if (pipe(ends) != 0)
      return kSetUpFailed;
    platform::FileDescriptor readEnd(ends[0]);
    platform::FileDescriptor writeEnd(ends[1]);
    if (write_port_with_memory(port, 0, &request, 10, readEnd.Get(), 0, 0) !=
        B_OK) {
      return kSetUpFailed;
    }
    readEnd.Reset();

    platform::PortChannel channels[2];
    for (platform::PortChannel& channel : channels) {
      platform::FileDescriptor peer;
      if (channel.Open(20000000, &peer) != B_OK ||
          write_port_with_memory(port, 0, &request, 10, peer.Get(), 0, 0) !=
              B_OK) {
        return kSetUpFailed;
      }
      channel_reply accepted;
      if (channel.Receive(&message) != B_OK ||
          message.Size() != sizeof(accepted)) {
        return kNoReply;
      }
      memcpy(&accepted, message.Body(), sizeof(accepted));
      if (accepted.status != B_OK)
        return kWrongReply;
    }
    channels[1].Close();

    request.command = kStatCommand;
    strcpy(request.path, directory.c_str());
    for (int i = 0; i < 3; i++) {
      if (channels[0].Send(0, &request, 8 + directory.size() + 1, -1) !=
              B_OK ||
          channels[0].Receive(&message) != B_OK) {
        return kNoReply;
      }
      stat_reply reply;
      if (message.Size() != sizeof(reply))
        return kWrongReply;
      memcpy(&reply, message.Body(), sizeof(reply));
      if (reply.status != B_OK || !S_ISDIR(reply.stat.st_mode))
        return kWrongReply;
    }
    // The pipe was closed by the server: its write end sees no reader.
    signal(SIGPIPE, SIG_IGN);
    if (write(writeEnd.Get(), "x", 1) >= 0 ||
        port_buffer_size_etc(replyPort, B_RELATIVE_TIMEOUT, 0) >= 0) {
      return kAnsweredUnknown;
    }
    return kAsExpected;
  });
}

TEST_F(RequestLoopTest, ChannelsCarryRequestsAndTheirReplies) {
  fTree.MakeDirectory("asked");
  EXPECT_EXIT(exit(channels_carry_requests_and_replies(fTree.Path("asked"))),
              ::testing::ExitedWithCode(kAsExpected), "^$");
}

// What the handler of each kind answers for an empty directory: the size
// of the reply, which tells the handlers apart, and whether a descriptor
// comes with it. A kind of the table missing here, or one here missing
// from the table, fails the test.
struct KindReply {
  int32 command;
  size_t size;
  bool memory;
  // The reply names the directory: its path, NUL and padding to 8 bytes
  // follow.
  bool namesDirectory = false;
};

const KindReply kKindReplies[] = {
    {kStatCommand, sizeof(stat_reply), false},
    {kReadDirCommand,
     size_t(kEmptyReadDirReplySize + get_dirent_size(".") +
            get_dirent_size("..")),
     false},
    {kReadDirFullCommand,
     size_t(sizeof(full_reply_header) + get_full_dirent_size(".") +
            get_full_dirent_size("..")),
     false},
    {kReadTreeCommand,
     size_t(sizeof(tree_reply_header) + get_tree_directory_size(1) +
            get_full_dirent_size(".") + get_full_dirent_size("..")),
     false},
    {kStatManyCommand, sizeof(full_reply_header) + sizeof(stat_many_record),
     false},
    {kInfoCommand, sizeof(info_reply), false},
    {kStatTableCommand, sizeof(stat_table_reply), true},
    {kEventProbeCommand, sizeof(event_probe_reply), true},
    // The directory watched, asked since no token (a fresh instance's
    // first token, "ostrevel:<16 digits>:0"), listed, then unwatched.
    {kWatchCommand, sizeof(watch_reply), false},
    {kSinceCommand, sizeof(since_reply_header) + 28, false},
    {kWatchesCommand, sizeof(watches_reply_header) + sizeof(watches_record),
     false, true},
    {kUnwatchCommand, sizeof(watches_reply_header), false},
};

const KindReply* find_kind_reply(int32 command) {
  for (const KindReply& reply : kKindReplies) {
    if (reply.command == command)
      return &reply;
  }
  return nullptr;
}

// Commands next to those of the table that no row names.
std::vector<int32> unknown_commands() {
  std::vector<int32> commands = {-1};
  for (size_t i = 0; i < kRequestKindCount; i++) {
    int32 next = kRequestKinds[i].command + 1;
    if (find_request_kind(next) == nullptr)
      commands.push_back(next);
  }
  return commands;
}

// The message a client sends for `kind` about `path`.
std::vector<uint8> request_for(const RequestKind& kind, port_id replyPort,
                               const std::string& path) {
  std::vector<uint8> message(kStatManyHeaderSize + path.size() + 1, 0);
  memcpy(message.data() + offsetof(ostrevel_request, reply_port), &replyPort,
         sizeof(replyPort));
  memcpy(message.data() + offsetof(ostrevel_request, command), &kind.command,
         sizeof(kind.command));
  memcpy(message.data() + kStatManyHeaderSize, path.data(), path.size());
  return message;
}

// Each kind of the table gets the reply of its own handler, with status
// B_OK; each unknown command gets none. The reply to the last request is
// the only one left once the unknown commands are sent.
int every_kind_gets_its_handlers_reply(const std::string& directory) {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");

  return serve_client(application, port, [&] {
    port_id replyPort = create_port(1, nullptr);
    uint8 body[65536];
    auto ask = [&](const std::vector<uint8>& message,
                   platform::FileDescriptor* memory) {
      write_port(port, 0, message.data(), message.size());
      int32 code;
      return read_port_with_memory(replyPort, &code, body, sizeof(body),
                                   memory, B_RELATIVE_TIMEOUT, 20000000);
    };
    for (size_t i = 0; i < kRequestKindCount; i++) {
      const RequestKind& kind = kRequestKinds[i];
      const KindReply* expected = find_kind_reply(kind.command);
      platform::FileDescriptor memory;
      ssize_t size = ask(request_for(kind, replyPort, directory), &memory);
      status_t status;
      memcpy(&status, body, sizeof(status));
      if (size < 0)
        return kNoReply;
      size_t named = expected->namesDirectory
                         ? (directory.size() + 1 + 7) & ~size_t(7)
                         : 0;
      if (size_t(size) != expected->size + named || status != B_OK ||
          memory.IsValid() != expected->memory) {
        return kWrongReply;
      }
    }
    for (int32 command : unknown_commands()) {
      RequestKind unknown = kRequestKinds[0];
      unknown.command = command;
      std::vector<uint8> message = request_for(unknown, replyPort, directory);
      write_port(port, 0, message.data(), message.size());
    }
    platform::FileDescriptor memory;
    if (ask(request_for(kRequestKinds[0], replyPort, directory), &memory) !=
            ssize_t(sizeof(stat_reply)) ||
        port_buffer_size_etc(replyPort, B_RELATIVE_TIMEOUT, 0) >= 0) {
      return kAnsweredUnknown;
    }
    return kAsExpected;
  });
}

// While the processor cannot apply a change (the lock held here), the kinds
// the kernel can answer get B_NOT_CACHED, the first after a short wait and
// the next at once, instead of waiting for the cache; once it has caught
// up, the cache answers again, with the change.
int kernel_answers_while_the_cache_is_behind(const std::string& directory) {
  alarm(60);
  BApplication application(kSignature);
  port_id port = create_port(1, "ostrevel_port");

  return serve_client(application, port, [&]() -> int {
    port_id replyPort = create_port(1, nullptr);
    uint8 body[65536];
    auto ask = [&](const RequestKind& kind, const std::string& path,
                   status_t* status) {
      std::vector<uint8> message = request_for(kind, replyPort, path);
      write_port(port, 0, message.data(), message.size());
      int32 code;
      ssize_t size = read_port_etc(replyPort, &code, body, sizeof(body),
                                   B_RELATIVE_TIMEOUT, 20000000);
      memcpy(status, body, sizeof(*status));
      return size >= ssize_t(sizeof(*status));
    };
    const std::string created = directory + "/created";
    status_t status;
    if (!ask(*find_request_kind(kReadDirCommand), directory, &status) ||
        status != B_OK) {
      return kSetUpFailed;
    }
    int outcome = kAsExpected;
    {
      BAutolock locker(NodeManager::GetDefault());
      if (FILE* file = fopen(created.c_str(), "w"))
        fclose(file);
      else
        return kSetUpFailed;
      for (int turn = 0; turn < 2; turn++) {
        for (size_t i = 0; i < kRequestKindCount; i++) {
          const RequestKind& kind = kRequestKinds[i];
          if (!kind.kernelAnswers)
            continue;
          if (kind.serving != RequestServing::kCurrent)
            outcome = kWrongReply;
          else if (!ask(kind, created, &status))
            outcome = kNoReply;
          else if (status != B_NOT_CACHED)
            outcome = kWrongReply;
        }
      }
    }
    if (outcome != kAsExpected)
      return outcome;
    const RequestKind& stat = *find_request_kind(kStatCommand);
    bool answered = true;
    bool cached = testsupport::eventually([&] {
      answered = ask(stat, created, &status) &&
                 (status == B_OK || status == B_NOT_CACHED);
      return !answered || status == B_OK;
    });
    return cached && answered ? kAsExpected : kWrongReply;
  });
}

TEST_F(RequestLoopTest, TheKernelAnswersWhileTheCacheIsBehind) {
  fTree.MakeDirectory("watched");
  EXPECT_EXIT(
      exit(kernel_answers_while_the_cache_is_behind(fTree.Path("watched"))),
      ::testing::ExitedWithCode(kAsExpected), "");
}

TEST_F(RequestLoopTest, EveryKindGetsItsHandlersReply) {
  for (size_t i = 0; i < kRequestKindCount; i++) {
    ASSERT_NE(find_kind_reply(kRequestKinds[i].command), nullptr)
        << "no reply expected of the " << kRequestKinds[i].name << " request";
  }
  for (const KindReply& reply : kKindReplies)
    ASSERT_NE(find_request_kind(reply.command), nullptr) << reply.command;
  fTree.MakeDirectory("empty");
  std::string expected = "^";
  for (int32 command : unknown_commands())
    expected += "Unknown command: " + std::to_string(command) + "\n";
  expected += "$";
  EXPECT_EXIT(exit(every_kind_gets_its_handlers_reply(fTree.Path("empty"))),
              ::testing::ExitedWithCode(kAsExpected), expected);
}

}  // namespace
