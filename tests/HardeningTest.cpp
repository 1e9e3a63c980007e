// End-to-end: the real server against clients and surroundings that try to
// stall it, fool it or bring it down.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/kernel/OS.h"
#include "platform/kernel/PortDatagram.h"
#include "platform/kernel/PortTestSupport.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"
#include "wire/Protocol.h"

namespace {

using e2e::field;

bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The status of a stat through `client`, or the transport error.
status_t stat_status(ostrevel::Client& client, const std::string& path) {
  status_t status;
  ostrevel::StatRecord st;
  status_t error = client.Stat(path.c_str(), &status, &st);
  return error == B_OK ? status : error;
}

class HardeningTest : public ::testing::Test {
 protected:
  void StartServer() {
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
  }

  // An orderly stop: status 0, and nothing on standard output.
  void ExpectOrderlyStop() {
    int status = fServer.Stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_EQ(fServer.Stdout(), "");
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
};

TEST_F(HardeningTest, AClientThatNeverReadsHoldsUpNobody) {
  StartServer();
  fSandbox.MakeFile("file");
  e2e::RawPort stuck;
  // Many more replies than its queue holds; the flood ends at the first
  // request the server does not take in time.
  std::thread flood([&] {
    for (int i = 0; i < 2000; i++) {
      if (stuck.Send(stuck.Request(kStatCommand, "/")) != B_OK)
        break;
    }
  });

  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(stat_status(client, fSandbox.Tree("file")), B_OK) << i;
  // Notifications are applied meanwhile: a new file is seen.
  ASSERT_EQ(stat_status(client, fSandbox.Tree("new")), B_ENTRY_NOT_FOUND);
  fSandbox.MakeFile("new");
  EXPECT_TRUE(testsupport::eventually(
      [&] { return stat_status(client, fSandbox.Tree("new")) == B_OK; },
      testsupport::kPatience, std::chrono::milliseconds(5)));
  flood.join();
  EXPECT_TRUE(stuck.HasMessage());
  ExpectOrderlyStop();
}

// Stats the root through `port`; true when the answer is B_OK.
bool root_is_answered(const e2e::RawPort& port) {
  std::optional<std::vector<uint8>> body = port.Ask(kStatCommand, "/");
  return body.has_value() && body->size() == sizeof(stat_reply) &&
         field<status_t>(*body, 0) == B_OK;
}

// Fills the pipe behind `fd` without making its description non-blocking.
void fill_pipe(int fd) {
  int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                 O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(own, 0);
  char chunk[4096] = {};
  while (write(own, chunk, sizeof(chunk)) > 0) {
  }
  close(own);
}

TEST_F(HardeningTest, AStandardErrorThatIsABrokenOrFullPipeStopsNothing) {
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "reader gone" : "pipe full");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    if (!broken)
      fill_pipe(ends[1]);
    e2e::ServerProcess server(fSandbox, broken ? "broken" : "full");
    server.SetStandardError(ends[1]);
    ASSERT_TRUE(server.Start());
    close(ends[1]);
    if (broken)
      close(ends[0]);
    ASSERT_TRUE(server.WaitForPort());

    e2e::RawPort port;
    for (int32 command : {2, 3})
      ASSERT_EQ(port.Send(port.Request(command, "/")), B_OK);
    EXPECT_TRUE(root_is_answered(port));
    int status = server.Stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    if (!broken)
      close(ends[0]);
  }
}

TEST_F(HardeningTest, UnknownCommandsAreReportedAtMostTenTimesASecond) {
  StartServer();
  e2e::RawPort port;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(port.Send(port.Request(5, "/")), B_OK);
  ASSERT_TRUE(root_is_answered(port));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  ExpectOrderlyStop();

  std::istringstream lines(fServer.Stderr());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, "Unknown command: 5");
    count++;
  }
  EXPECT_GE(count, 10);
  EXPECT_LE(count, 10 * (seconds + 1));
}

TEST_F(HardeningTest, AServerWhoseNamespaceIsRemovedEnds) {
  StartServer();
  e2e::RawPort port;
  ASSERT_TRUE(root_is_answered(port));
  std::filesystem::remove_all(fSandbox.RuntimeDir());

  std::optional<int> status = fServer.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the server lives on unreachable";
  EXPECT_TRUE(exited_with(*status, 1)) << "wait status " << *status;
  EXPECT_EQ(fServer.Stderr(), "Port namespace " + fSandbox.RuntimeDir() +
                                  " can no longer be reached: No such file "
                                  "or directory\n");
}

TEST_F(HardeningTest, AFailureToStartNamesTheNamespaceAndItsOwner) {
  ASSERT_EQ(mkdir(fSandbox.RuntimeDir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(fSandbox.RuntimeDir().c_str(), 0755), 0);
  ASSERT_TRUE(fServer.Start());
  std::optional<int> status = fServer.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exited_with(*status, 1)) << "wait status " << *status;
  EXPECT_EQ(fServer.Stderr(),
            "Failed to create request port: Permission denied, in port "
            "namespace " +
                fSandbox.RuntimeDir() + " (owner uid " +
                std::to_string(geteuid()) + ", mode 0755)\n");
}

TEST_F(HardeningTest, AReplySocketTakenOverByAnotherUserGetsNoReply) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a socket file to another user";
  StartServer();
  e2e::RawPort victim;
  ASSERT_TRUE(root_is_answered(victim));

  // As another user could do while the namespace was open to others: the
  // client's reply socket replaced by one of their own.
  const std::string path = fSandbox.RuntimeDir() + "/" +
                           std::to_string(victim.Id());
  ASSERT_EQ(unlink(path.c_str()), 0);
  int planted = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(planted, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(planted, reinterpret_cast<sockaddr*>(&address),
                 sizeof(address)),
            0);
  ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);

  ASSERT_EQ(victim.Send(victim.Request(kReadDirCommand, fSandbox.Tree())),
            B_OK);
  // Requests are served in order: once this one is answered, the one
  // before it was served too.
  e2e::RawPort other;
  EXPECT_TRUE(root_is_answered(other));
  char buffer[256];
  EXPECT_LT(recv(planted, buffer, sizeof(buffer), MSG_DONTWAIT), 0);
  close(planted);
  ExpectOrderlyStop();
}

// A datagram that says its body is in the descriptor that comes along, with
// a descriptor of `file` opened with `flags` holding `body`. False when the
// file cannot be opened so.
bool send_body_in(const std::string& socketPath, const std::string& file,
                  int flags, const std::vector<uint8>& body) {
  int fd = open(file.c_str(), flags | O_CLOEXEC);
  if (fd < 0)
    return false;
  int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  platform::PortHeader header{0, platform::kPortBodyInMemfd, body.size()};
  ssize_t sent = platform::send_raw(sender, socketPath, &header,
                                    sizeof(header), fd);
  close(sender);
  close(fd);
  return sent == static_cast<ssize_t>(sizeof(header));
}

TEST_F(HardeningTest, ABodyThatCannotBeReadIsDroppedAndTheServerGoesOn) {
  StartServer();
  e2e::RawPort port;
  const std::vector<uint8> request = port.Request(kStatCommand, "/");
  const std::string file = fSandbox.Tree() + "/body";
  fSandbox.MakeFile("body", std::string(request.begin(), request.end()));
  const std::string socketPath =
      fSandbox.RuntimeDir() + "/" + std::to_string(find_port("ostrevel_port"));

  struct Case {
    const char* what;
    std::string file;
    int flags;
  };
  const Case cases[] = {
      {"write-only", file, O_WRONLY},
      {"O_PATH", file, O_PATH},
      // Reads into a buffer of no particular alignment fail.
      {"O_DIRECT", file, O_RDONLY | O_DIRECT},
      // An attribute of sysfs that can only be written.
      {"sysfs", "/sys/bus/cpu/uevent", O_WRONLY},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!send_body_in(socketPath, c.file, c.flags, request))
      continue;
    sent++;
    ASSERT_TRUE(root_is_answered(port));
    EXPECT_FALSE(port.HasMessage());
  }
  EXPECT_GE(sent, 2);
  ASSERT_TRUE(fServer.IsRunning());
  ExpectOrderlyStop();
}

// The descriptors of process `pid` below `limit`.
int descriptors_below(pid_t pid, int limit) {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(
           "/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    if (std::stoi(entry->path().filename().string()) < limit)
      count++;
  }
  return count;
}

TEST_F(HardeningTest, AServerOutOfDescriptorsStillAnswersNewClients) {
  if (e2e::kSanitizedServer)
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const int kDirectories = 64;
  for (int i = 0; i < kDirectories; i++)
    fSandbox.MakeDirectory("d" + std::to_string(i));
  StartServer();
  e2e::RawPort known;
  ASSERT_TRUE(root_is_answered(known));

  // A soft limit a little above the number of descriptors the server has
  // open; the cache's directories then take every one left below it.
  const int limit = descriptors_below(fServer.Pid(), INT32_MAX) + 16;
  rlimit lowered{rlim_t(limit), rlim_t(limit)};
  rlimit previous;
  ASSERT_EQ(prlimit(fServer.Pid(), RLIMIT_NOFILE, nullptr, &previous), 0);
  lowered.rlim_max = previous.rlim_max;
  ASSERT_EQ(prlimit(fServer.Pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  for (int i = 0; i < kDirectories; i++) {
    ASSERT_TRUE(known.Ask(kReadDirCommand,
                          fSandbox.Tree("d" + std::to_string(i)))
                    .has_value());
  }
  // Making a watch takes two descriptors for a moment, so the cache may
  // leave one free; a reply to a new port needs two.
  ASSERT_GE(descriptors_below(fServer.Pid(), limit), limit - 1);

  // Each new client needs descriptors of its own for its reply.
  for (int i = 0; i < 3; i++) {
    e2e::RawPort fresh;
    EXPECT_TRUE(root_is_answered(fresh)) << "client " << i;
  }
  EXPECT_TRUE(root_is_answered(known));
  ExpectOrderlyStop();
}

// A server that cannot have the memory a request needs answers it with
// B_NO_MEMORY and goes on serving the requests it can.
TEST_F(HardeningTest, AServerOutOfMemoryRefusesTheRequestAndServesOn) {
  // The whole build shares the test's sanitizers: ThreadSanitizer's shadow
  // memory is address space too.
#if defined(__SANITIZE_THREAD__)
  const bool threadSanitized = true;
#else
  const bool threadSanitized = false;
#endif
  if (e2e::kSanitizedServer || threadSanitized)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
  fSandbox.MakeFiles("big", 1, 60000);
  fSandbox.MakeFile("small");
  // Room for the server and small requests, not for 60,000 cached names
  // (nor for the stat table's reserve: the server serves without it).
  fServer.LimitAddressSpace(80 << 20);
  StartServer();
  ostrevel::Client client;
  ASSERT_EQ(client.Connect(), B_OK);
  status_t status = B_ERROR;
  std::vector<ostrevel::DirectoryEntry> entries;
  const std::string tree = fSandbox.Tree();
  ASSERT_EQ(client.ReadDirectory(tree.c_str(), &status, &entries), B_OK);
  ASSERT_EQ(status, B_OK);
  const size_t listed = entries.size();

  const std::string big = fSandbox.Tree("big/d0");
  ASSERT_EQ(client.ReadDirectory(big.c_str(), &status, &entries), B_OK);
  EXPECT_EQ(status, B_NO_MEMORY);
  EXPECT_TRUE(entries.empty());

  // It serves on what it holds (a request for more is refused alike, while
  // the names it read stay cached), and stops in order.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(client.ReadDirectory(tree.c_str(), &status, &entries), B_OK);
    EXPECT_EQ(status, B_OK);
    EXPECT_EQ(entries.size(), listed);
    EXPECT_EQ(stat_status(client, fSandbox.Tree("small")), B_OK);
  }

  // With memory back, the same server lists the directory whole.
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(fServer.Pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  ASSERT_EQ(client.ReadDirectory(big.c_str(), &status, &entries), B_OK);
  ASSERT_EQ(status, B_OK);
  size_t files = 0;
  for (const ostrevel::DirectoryEntry& entry : entries)
    files += entry.name.rfind("file", 0) == 0;
  EXPECT_EQ(files, 60000u);
  ExpectOrderlyStop();
}

}  // namespace
