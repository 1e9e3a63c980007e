// Ports between real processes: every test runs in a fresh namespace
// directory of its own and forks the peers it needs. Children use plain
// calls only and end with _exit; they are killed and collected by their
// owner object, also when a test fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/kernel/DescriptorReserve.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/PortConnections.h"
#include "platform/kernel/PortDatagram.h"
#include "platform/kernel/PortDirectory.h"
#include "platform/kernel/PortMessage.h"
#include "platform/kernel/SharedMemory.h"
#include "platform/kernel/PortTestSupport.h"
#include "platform/base/Seams.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Polling.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using platform::send_raw;
using platform::kPortBodyInMemfd;
using platform::kPortDeletedNotice;
using platform::kPortInlineLimit;
using platform::PortConnections;
using platform::PortHeader;

using testsupport::kPatience;
// The largest body sent here, 16777216 bytes. The test that uses it also sizes its read buffer
// from it, so raising it raises the memory of both processes.
constexpr size_t kLargeSize = 16 * 1024 * 1024;

// The first term repeats after 256 bytes, since 256 * 131 is a multiple of 256. The shift adds one
// per 4096 bytes, so a page landing in the place of its neighbour is noticed: with seed 0, index 0
// gives 0 and index 4096 gives 1. The seed moves the whole pattern by 7 a step, which tells one
// message of a test from the next.
uint8 pattern_byte(size_t index, size_t seed) {
  return static_cast<uint8>((index * 131 + seed * 7 + (index >> 12)) & 0xff);
}

std::vector<char> make_body(size_t size, size_t seed) {
  std::vector<char> body(size);
  for (size_t i = 0; i < size; i++)
    body[i] = static_cast<char>(pattern_byte(i, seed));
  return body;
}

// A size of 0 matches without touching data, so an empty body passes here and its length has to be
// checked by the caller.
bool body_matches(const char* data, size_t size, size_t seed) {
  for (size_t i = 0; i < size; i++) {
    // Plain char may be signed. The byte 131 at index 1 of seed 0 would then read as -125 and
    // never equal the pattern without this cast.
    if (static_cast<uint8>(data[i]) != pattern_byte(i, seed))
      return false;
  }
  return true;
}

// A pipe for small values between a test and its children.
class Pipe {
 public:
  // Made before the fork, so parent and child both hold both ends. A reader therefore sees no end
  // of file when its peer dies, and Take relies on its time limit instead. If pipe fails, the -1
  // values make Put fail at once and Take fail when its time is up.
  Pipe() {
    if (pipe(fFds) != 0)
      fFds[0] = fFds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fFds) {
      if (fd >= 0)
        close(fd);
    }
  }
  // A copy would close the same two descriptors a second time, perhaps after the numbers were
  // given to something else.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool Put(int32 value) {
    // Four bytes are written in one piece even when several processes share the pipe, so the
    // racing creators can report through a single pipe without mixing their values.
    return write(fFds[1], &value, sizeof(value)) == sizeof(value);
  }
  // False when nothing came in time.
  bool Take(int32* value) {
    // Reading straight away would hang the test if the child died before its Put. The count of
    // kPatience is handed to poll as milliseconds.
    pollfd entry{fFds[0], POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(kPatience.count())) != 1)
      return false;
    // Takes one value only. When several children wait on the same pipe, one Put therefore
    // releases one of them.
    return read(fFds[0], value, sizeof(*value)) == sizeof(*value);
  }

 private:
  int fFds[2];
};

// Bounded poll until the task behind `procPath` (/proc/<pid> or
// /proc/self/task/<tid>) is blocked in system call `number`.
bool wait_in_syscall(const std::string& procPath, long number) {
  // The kernel writes the call number, a space and the arguments. Without the space in the
  // pattern, waiting for call 47 would also accept 470.
  std::string expected = std::to_string(number) + " ";
  // The file is opened again on each try, because the state is taken at the time of reading. A
  // task that is running, or already gone, gives a line that does not match, and the poll goes on
  // until it gives up.
  return testsupport::eventually([&] {
    std::ifstream file(procPath + "/syscall");
    std::string line;
    std::getline(file, line);
    return line.compare(0, expected.size(), expected) == 0;
  });
}

// Needs the kernel's thread id from gettid, not a pthread_t. A plain /proc/self would show the
// main thread, whichever thread is the one that waits.
std::string task_path(pid_t tid) {
  return "/proc/self/task/" + std::to_string(tid);
}

// The bound the kernel puts on datagrams waiting at one socket. It refuses a sender only when more
// than this number wait, so a limit of 10 lets 11 messages in; the tests accept both the limit and
// one more. Gives 0 when the file cannot be read.
int32 queue_length_limit() {
  std::ifstream file("/proc/sys/net/unix/max_dgram_qlen");
  int32 value = 0;
  file >> value;
  return value;
}

// A socket bound at `path` by hand, as a port of a client in another
// language would be.
class BoundSocket {
 public:
  // The path has to fit in sun_path with its terminator. The copy leaves out the last byte, which
  // the zeroed address keeps as the end of the string. Tests ask IsBound before they rely on the
  // socket.
  explicit BoundSocket(const std::string& path)
      : fFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    fBound = fFd >= 0 && bind(fFd, reinterpret_cast<sockaddr*>(&address),
                              sizeof(address)) == 0;
  }
  // Closing leaves the socket file at its path; nothing here unlinks it.
  ~BoundSocket() {
    if (fFd >= 0)
      close(fFd);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool IsBound() const { return fBound; }
  // The next datagram waiting, without its header; nothing when none is.
  std::optional<std::string> Take() const {
    char buffer[256];
    ssize_t length = recv(fFd, buffer, sizeof(buffer), MSG_DONTWAIT);
    // recv gives -1 when nothing waits. The cast keeps the comparison signed; against an unsigned
    // size, -1 would count as huge and the empty case would be taken for a message. A datagram
    // shorter than a header is consumed and also reported as nothing.
    if (length < static_cast<ssize_t>(sizeof(PortHeader)))
      return std::nullopt;
    return std::string(buffer + sizeof(PortHeader),
                       static_cast<size_t>(length) - sizeof(PortHeader));
  }

 private:
  int fFd;
  bool fBound = false;
};

// Lays out a message as it crosses the socket: header first, body straight after it, no flags. For
// "abc" the datagram is sizeof(PortHeader) + 3 bytes and the header's size field says 3. Tests
// change single fields of the result to get malformed datagrams.
std::vector<char> inline_datagram(int32 code, const std::string& body) {
  PortHeader header{code, 0, body.size()};
  std::vector<char> datagram(sizeof(header) + body.size());
  memcpy(datagram.data(), &header, sizeof(header));
  memcpy(datagram.data() + sizeof(header), body.data(), body.size());
  return datagram;
}

// Holds the namespace that port calls pick up from the environment. The scratch tree is declared
// first and so destroyed last, after the variables have been given back. The namespace directory
// itself is not made here: the first create_port in a test does that.
class PortsTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works with a namespace
  // outside its own tree.
  void SetUp() override {
    ASSERT_TRUE(fTree.IsValid());
    fRoot = fTree.Root();
    UseNamespace(fRoot + "/ns");
    // Injected failures are state of the whole process. They are cleared before and after a test,
    // so one that stops halfway cannot make the next one fail.
    platform::clear_failures();
  }

  void TearDown() override { platform::clear_failures(); }

  // The path and the variable have to change together: port calls go by the variable, while
  // SocketPath and Files go by the field. Ports made before the call stay in their old namespace.
  void UseNamespace(const std::string& path) {
    fNamespace = path;
    fRuntimeDir.Set(path);
  }

  // A port's socket file is named by its id in decimal: port 12 is the file 12 directly in the
  // namespace directory.
  std::string SocketPath(port_id id) const {
    return fNamespace + "/" + std::to_string(id);
  }

  // Names in the namespace directory and its names/ directory.
  std::set<std::string> Files(const std::string& relative = "") const {
    // With the error code, a directory that does not exist gives an empty set instead of an
    // exception. An empty answer for names/ thus says little alone, which is why tests also look
    // for "names" in the namespace directory.
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(fNamespace + "/" + relative, error)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  testsupport::ScratchTree fTree;
  // Both select the namespace; tests change them, and they are given back.
  testsupport::ScopedEnvironmentVariable fRuntimeDir{
      OSTREVEL_RUNTIME_DIR_VARIABLE};
  testsupport::ScopedEnvironmentVariable fXdgRuntimeDir{"XDG_RUNTIME_DIR"};
  std::string fRoot;
  std::string fNamespace;
};

// --- Messages between processes -------------------------------------------

TEST_F(PortsTest, MessagesCrossProcessesIntactAndInOrder) {
  struct Case {
    size_t size;
    int32 code;
  };
  // The sizes sit on both sides of the inline limit, where the way a body travels changes, and the
  // codes include both ends of int32. A message's place in the table is also the seed of its body,
  // so two swapped messages would not match.
  const Case cases[] = {
      {0, 0},
      {1, -7},
      {1032, 42},
      {kPortInlineLimit, INT32_MAX},
      {kPortInlineLimit + 1, INT32_MIN},
      {kLargeSize, 1234},
  };
  port_id port = create_port(1, "receiver");
  ASSERT_GT(port, 0);

  ChildProcess writer([&] {
    for (size_t i = 0; i < std::size(cases); i++) {
      std::vector<char> body = make_body(cases[i].size, i);
      // Assertions in a child would not reach the parent's test result, so the exit status carries
      // the place of the failure: 12 means the write at index 2 failed.
      if (write_port(port, cases[i].code, body.data(), body.size()) != B_OK)
        return 10 + static_cast<int>(i);
    }
    return 0;
  });
  ASSERT_TRUE(writer.Started());

  // The 16 spare bytes make the buffer longer than the largest message, so the count returned has
  // to come from the message and not from the buffer.
  std::vector<char> buffer(kLargeSize + 16);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE("size " + std::to_string(cases[i].size));
    // 99 is in no case of the table, so a read that leaves the code unset is noticed.
    int32 code = 99;
    ssize_t count = read_port(port, &code, buffer.data(), buffer.size());
    ASSERT_EQ(count, static_cast<ssize_t>(cases[i].size));
    EXPECT_EQ(code, cases[i].code);
    EXPECT_TRUE(body_matches(buffer.data(), cases[i].size, i));
  }
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, ShortBufferGetsTheFirstBytesAndTheRestIsDropped) {
  const size_t sizes[] = {100, kPortInlineLimit, 1024 * 1024};
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  ChildProcess writer([&] {
    for (size_t i = 0; i < std::size(sizes); i++) {
      std::vector<char> body = make_body(sizes[i], i);
      if (write_port(port, 5, body.data(), body.size()) != B_OK)
        return 1;
    }
    // Follows the shortened messages to show that none of their remaining bytes are handed out by
    // the next read.
    return write_port(port, 6, "next", 4) == B_OK ? 0 : 2;
  });

  for (size_t i = 0; i < std::size(sizes); i++) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    char buffer[16];
    // The read is told 10 bytes although the array has 16. The x at index 10 has to survive, which
    // shows that nothing is written past the size given.
    memset(buffer, 'x', sizeof(buffer));
    int32 code;
    ASSERT_EQ(read_port(port, &code, buffer, 10), 10);
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(body_matches(buffer, 10, i));
    EXPECT_EQ(buffer[10], 'x');
  }
  char buffer[16];
  int32 code;
  ASSERT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(std::string(buffer, 4), "next");
  EXPECT_EQ(writer.Wait(), 0);
  delete_port(port);
}

TEST_F(PortsTest, SharedMemoryTravelsBesideTheBodyToItsReader) {
  port_id port = create_port(2, "receiver");
  ASSERT_GT(port, 0);
  platform::SharedMemory region;
  ASSERT_EQ(region.Create("test", 4096), B_OK);
  // Seven bytes take in the terminating zero, which the string comparison on the reader's mapping
  // needs.
  memcpy(region.Address(), "shared", 7);

  ChildProcess writer([&] {
    // Twice: once for a reader that keeps it, once for one that does not
    // ask for it.
    for (int i = 0; i < 2; i++) {
      // The codes become 5 and 6, so the two reads below can tell which of the equal bodies they
      // got.
      if (write_port_with_memory(port, 5 + i, "body", 4,
                                 region.Descriptor(), 0, 0) != B_OK) {
        return 1;
      }
    }
    return 0;
  });
  ASSERT_TRUE(writer.Started());

  char buffer[16] = {};
  int32 code = 0;
  platform::FileDescriptor memory;
  ASSERT_EQ(read_port_with_memory(port, &code, buffer, sizeof(buffer),
                                  &memory, 0, 0), 4);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(memcmp(buffer, "body", 4), 0);
  platform::SharedMemory mapped;
  // The mapping is made from the descriptor that came with the message, which is moved in; memory
  // holds nothing after this.
  ASSERT_EQ(mapped.MapReadOnly(std::move(memory)), B_OK);
  EXPECT_STREQ(static_cast<const char*>(mapped.Address()), "shared");

  // An ordinary read gets the body; the descriptor is closed for it.
  ASSERT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(writer.Wait(), 0);

  // An ordinary message gives no descriptor.
  ASSERT_EQ(write_port(port, 7, "x", 1), B_OK);
  // Starts out holding an open descriptor on purpose. Finding it invalid afterwards then shows
  // that the read reset it, not merely that it was left alone.
  platform::FileDescriptor none(dup(0));
  ASSERT_EQ(read_port_with_memory(port, &code, buffer, sizeof(buffer), &none,
                                  0, 0), 1);
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, MessagesTakenWholeKeepEveryBodyAsSent) {
  // A writer that prepares its bodies: a spare larger than the next body,
  // one smaller, none, and bodies sent before the first one is read, whose
  // memory the writer holds meanwhile.
  struct Case {
    size_t size;
    size_t prepared;  // before this message; 0: no call
  };
  // With L for the inline limit: a body of L + 1 has a spare of 4L waiting, one of 3L finds only
  // 2L, one of 2L + 7 finds L + 1, and 100 bytes come after a spare they do not need. The last
  // body has nothing prepared for it.
  const Case cases[] = {
      {0, 0},
      {kPortInlineLimit, 0},
      {kPortInlineLimit + 1, 4 * kPortInlineLimit},
      {3 * kPortInlineLimit, 2 * kPortInlineLimit},
      {2 * kPortInlineLimit + 7, kPortInlineLimit + 1},
      {100, 2 * kPortInlineLimit},
      {1024 * 1024, 0},
  };
  // The writer is waited for before the first read, so the seven messages must fit in the queue
  // together. With fewer places the writer would block and the test would wait for it in vain.
  port_id port = create_port(int32(std::size(cases)), nullptr);
  ASSERT_GT(port, 0);
  ChildProcess writer([&] {
    for (size_t i = 0; i < std::size(cases); i++) {
      if (cases[i].prepared != 0)
        platform::prepare_port_body(cases[i].prepared);
      std::vector<char> body = make_body(cases[i].size, i);
      if (write_port(port, int32(i), body.data(), body.size()) != B_OK)
        return 1;
    }
    platform::prepare_port_body(0);
    return 0;
  });
  ASSERT_EQ(writer.Wait(), 0);

  // The message is given a pointer to this vector, so the vector is declared first and outlives
  // it. Both serve the whole loop, so a body left over from an earlier read would show up as a
  // mismatch in the next one.
  std::vector<uint8> kept;
  platform::PortMessage message(&kept);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE("size " + std::to_string(cases[i].size));
    ASSERT_EQ(platform::read_port_message(port, &message, B_TIMEOUT, 0),
              B_OK);
    EXPECT_EQ(message.Code(), int32(i));
    ASSERT_EQ(message.Size(), cases[i].size);
    EXPECT_TRUE(body_matches(reinterpret_cast<const char*>(message.Body()),
                             message.Size(), i));
  }
  EXPECT_EQ(platform::read_port_message(port, &message, B_TIMEOUT, 0),
            B_WOULD_BLOCK);
  // A read that finds nothing also empties the message; the 1 MiB body of the last round must not
  // remain visible in it.
  EXPECT_EQ(message.Size(), 0u);
  EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, AMemfdBodyThatCouldChangeIsCopiedNotMapped) {
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  // Sealing is allowed but no seal is added, so the sender keeps the power to change the file
  // after sending it. That sets this body apart from the sealed one in
  // HandMadeDatagramsFollowTheDocumentedLayout.
  platform::FileDescriptor memfd(
      memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(memfd.IsValid());
  ASSERT_EQ(write(memfd.Get(), "before", 6), 6);
  // The datagram is the header alone. The flag says that the six bytes are in the attached
  // descriptor, which the message carries beside it.
  PortHeader header{3, kPortBodyInMemfd, 6};
  ASSERT_GE(send_raw(socket, SocketPath(port), &header, sizeof(header),
                     memfd.Get()),
            0);
  close(socket);

  std::vector<uint8> kept;
  platform::PortMessage message(&kept);
  ASSERT_EQ(platform::read_port_message(port, &message, B_TIMEOUT, 0), B_OK);
  ASSERT_EQ(message.Size(), 6u);
  // The sender may still write or shrink its file; what was read stays.
  ASSERT_EQ(pwrite(memfd.Get(), "AFTER!", 6, 0), 6);
  // Had the body been mapped, touching it after this cut would raise SIGBUS, and the write before
  // it would already have changed the text. Reading "before" afterwards is possible only from a
  // copy.
  ASSERT_EQ(ftruncate(memfd.Get(), 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.Body()), 6),
            "before");
  EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, PortBufferSizeWaitsAndDoesNotConsume) {
  const size_t sizes[] = {5, 200000, 0};
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  EXPECT_EQ(port_buffer_size_etc(port, B_TIMEOUT, 0), B_WOULD_BLOCK);

  // Taken before the fork, because getpid inside the child would name the child. The test runs in
  // the main thread, whose state is what /proc/<pid>/syscall shows.
  pid_t parent = getpid();
  ChildProcess writer([&] {
    // Writes only once the parent waits, so the call below must block.
    if (!wait_in_syscall("/proc/" + std::to_string(parent), SYS_recvmsg))
      return 1;
    for (size_t size : sizes) {
      std::vector<char> body = make_body(size, size);
      if (write_port(port, 3, body.data(), body.size()) != B_OK)
        return 2;
    }
    return 0;
  });

  std::vector<char> buffer(200000);
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    // Asked twice before the read: the first call may wait for the writer, the second may not. Had
    // the first consumed the message, the second could answer for a different one or for none. An
    // empty body gives 0, which is a size and not an error.
    EXPECT_EQ(port_buffer_size(port), static_cast<ssize_t>(size));
    EXPECT_EQ(port_buffer_size_etc(port, B_TIMEOUT, 0),
              static_cast<ssize_t>(size));
    int32 code;
    EXPECT_EQ(read_port(port, &code, buffer.data(), buffer.size()),
              static_cast<ssize_t>(size));
    EXPECT_TRUE(body_matches(buffer.data(), size, size));
  }
  EXPECT_EQ(writer.Wait(), 0);
  delete_port(port);
}

// --- Deletion ------------------------------------------------------------

TEST_F(PortsTest, OwnerDeleteWakesEveryBlockedReader) {
  port_id port = create_port(1, "doomed");
  ASSERT_GT(port, 0);
  // Stays 0 until the thread has stored its id, which is what the yielding loop below waits for.
  // No task has the id 0.
  std::atomic<pid_t> readerTask{0};
  std::atomic<pid_t> sizerTask{0};
  auto reader = std::async(std::launch::async, [&] {
    readerTask = gettid();
    char buffer[16];
    int32 code;
    return read_port(port, &code, buffer, sizeof(buffer));
  });
  auto sizer = std::async(std::launch::async, [&] {
    sizerTask = gettid();
    return port_buffer_size(port);
  });
  while (readerTask == 0 || sizerTask == 0)
    std::this_thread::yield();
  // Both threads have to be asleep in the kernel before the delete. Otherwise they might only find
  // the port gone on entry, and the wake-up would go untested.
  ASSERT_TRUE(wait_in_syscall(task_path(readerTask), SYS_recvmsg));
  ASSERT_TRUE(wait_in_syscall(task_path(sizerTask), SYS_recvmsg));

  EXPECT_EQ(delete_port(port), B_OK);
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(sizer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(reader.get(), B_BAD_PORT_ID);
  EXPECT_EQ(sizer.get(), B_BAD_PORT_ID);

  EXPECT_EQ(delete_port(port), B_BAD_PORT_ID);
  EXPECT_EQ(write_port(port, 0, "x", 1), B_BAD_PORT_ID);
  EXPECT_EQ(find_port("doomed"), B_NAME_NOT_FOUND);
  // Deleting takes away the socket file and the name link but leaves the names directory for the
  // next port.
  EXPECT_EQ(Files(), std::set<std::string>{"names"});
  EXPECT_TRUE(Files("names").empty());
}

TEST_F(PortsTest, DeleteByAnotherProcessWakesTheOwnersReader) {
  Pipe ids;
  Pipe results;
  ChildProcess owner([&] {
    port_id port = create_port(1, "remote");
    ids.Put(port);
    char buffer[16];
    int32 code;
    // Blocks until the parent deletes the port. The owner then tries its own delete, and both
    // results go back in this order, which the parent's two Take calls depend on.
    results.Put(static_cast<int32>(read_port(port, &code, buffer, 16)));
    results.Put(delete_port(port));
    return 0;
  });
  int32 port;
  ASSERT_TRUE(ids.Take(&port));
  ASSERT_GT(port, 0);
  // Without this the delete could come before the owner's read has begun, and no blocked reader
  // would be woken.
  ASSERT_TRUE(wait_in_syscall("/proc/" + std::to_string(owner.Pid()),
                              SYS_recvmsg));
  EXPECT_EQ(find_port("remote"), port);

  EXPECT_EQ(delete_port(port), B_OK);
  int32 readResult;
  int32 ownDelete;
  ASSERT_TRUE(results.Take(&readResult));
  ASSERT_TRUE(results.Take(&ownDelete));
  EXPECT_EQ(readResult, B_BAD_PORT_ID);
  EXPECT_EQ(ownDelete, B_BAD_PORT_ID);
  EXPECT_EQ(owner.Wait(), 0);

  EXPECT_EQ(delete_port(port), B_BAD_PORT_ID);
  EXPECT_EQ(find_port("remote"), B_NAME_NOT_FOUND);
  EXPECT_EQ(Files(), std::set<std::string>{"names"});
  EXPECT_TRUE(Files("names").empty());
}

TEST_F(PortsTest, DeleteOfAFullPortByAnotherProcessIsSeenAfterTheQueue) {
  Pipe ids;
  Pipe go;
  Pipe results;
  ChildProcess owner([&] {
    port_id port = create_port(1, nullptr);
    ids.Put(port);
    int32 ignored;
    // Holds the owner back from reading while the parent fills the queue. One early read would
    // make room for the notice and turn this into the ordinary case.
    go.Take(&ignored);
    int32 count = 0;
    ssize_t result;
    char buffer[16];
    int32 code;
    while ((result = read_port(port, &code, buffer, 16)) >= 0)
      count++;
    results.Put(count);
    results.Put(static_cast<int32>(result));
    return 0;
  });
  int32 port;
  ASSERT_TRUE(ids.Take(&port));
  ASSERT_GT(port, 0);

  // With the queue full the deleted notice cannot be queued.
  int32 queued = 0;
  // The count of 1000 only ends the loop should the port never report that it is full. The write
  // comes first in the condition, so queued counts the writes that succeeded before the refusal.
  while (write_port_etc(port, 1, "m", 1, B_TIMEOUT, 0) == B_OK &&
         queued < 1000) {
    queued++;
  }
  EXPECT_EQ(write_port_etc(port, 1, "m", 1, B_TIMEOUT, 0), B_WOULD_BLOCK);
  EXPECT_EQ(delete_port(port), B_OK);
  ASSERT_TRUE(go.Put(1));

  int32 count;
  int32 result;
  ASSERT_TRUE(results.Take(&count));
  ASSERT_TRUE(results.Take(&result));
  // What was accepted before the delete is still handed over in full; only then does the reader
  // learn that the port is gone.
  EXPECT_EQ(count, queued);
  EXPECT_EQ(result, B_BAD_PORT_ID);
  EXPECT_EQ(owner.Wait(), 0);
}

TEST_F(PortsTest, KilledOwnerLeavesNothingThatBlocksTheNextOne) {
  // Two ways to meet the remains of a killed owner: a find that has to clear them away, and a
  // create that takes the name with no find before it.
  for (bool findFirst : {false, true}) {
    SCOPED_TRACE(findFirst ? "found before created" : "created at once");
    Pipe ids;
    ChildProcess owner([&] {
      port_id port = create_port(1, "survivor");
      ids.Put(port);
      char buffer[16];
      int32 code;
      read_port(port, &code, buffer, sizeof(buffer));
      return 1;
    });
    int32 old;
    ASSERT_TRUE(ids.Take(&old));
    ASSERT_GT(old, 0);
    ASSERT_EQ(find_port("survivor"), old);
    // The owner dies inside read_port and runs none of its own clean-up, so its socket file and
    // name link are left in the directory.
    owner.Kill();

    if (findFirst) {
      EXPECT_EQ(find_port("survivor"), B_NAME_NOT_FOUND);
      // The stale socket file went with the name.
      EXPECT_EQ(Files(), std::set<std::string>{"names"});
    }
    EXPECT_EQ(write_port(old, 0, "x", 1), B_BAD_PORT_ID);
    port_id port = create_port(1, "survivor");
    ASSERT_GT(port, 0);
    // The new port gets a different id, so a process that still holds the old one cannot reach the
    // successor by mistake.
    EXPECT_NE(port, old);
    EXPECT_EQ(find_port("survivor"), port);
    EXPECT_EQ(delete_port(port), B_OK);
  }
}

// --- Signals and timeouts ---------------------------------------------------

void ignore_signal(int) {}

TEST_F(PortsTest, SignalInterruptsTheWait) {
  struct sigaction action {};
  // An ignored signal would be dropped without disturbing the wait. It takes a handler, even an
  // empty one, for the system call to end with EINTR.
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  struct Case {
    const char* what;
    // The plain read sleeps in recvmsg and the timed one in ppoll, so the signaller has to know
    // which call to watch for. If the library changes how it waits, this column has to follow.
    long syscall;
    std::function<ssize_t()> call;
  };
  char buffer[16];
  int32 code;
  const Case cases[] = {
      {"read_port", SYS_recvmsg,
       [&] { return read_port(port, &code, buffer, sizeof(buffer)); }},
      {"read_port_etc", SYS_ppoll,
       [&] {
         // A minute, so that the call cannot reasonably time out before the signal arrives and
         // give a different error.
         return read_port_etc(port, &code, buffer, sizeof(buffer), B_TIMEOUT,
                              60 * 1000000LL);
       }},
  };
  // Both ids are taken in the waiting thread. Inside the lambda the same calls would name the
  // signaller.
  pid_t self = gettid();
  pthread_t thread = pthread_self();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto signaller = std::async(std::launch::async, [&] {
      // A signal sent before the wait has begun would run its handler with nothing to interrupt,
      // and read_port, which has no timeout, would then sleep on.
      if (wait_in_syscall(task_path(self), c.syscall))
        pthread_kill(thread, SIGUSR1);
    });
    EXPECT_EQ(c.call(), B_INTERRUPTED);
    signaller.wait();
  }
  // The port still works.
  ASSERT_EQ(write_port(port, 8, "ok", 2), B_OK);
  EXPECT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 2);
  EXPECT_EQ(code, 8);
  delete_port(port);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(PortsTest, TimeoutsOfTheEtcForms) {
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  char buffer[16];
  int32 code;
  // In microseconds, so a tenth of a second.
  const bigtime_t kTimeout = 100000;

  EXPECT_EQ(read_port_etc(port, &code, buffer, 16, B_TIMEOUT, 0),
            B_WOULD_BLOCK);
  EXPECT_EQ(port_buffer_size_etc(port, B_TIMEOUT, 0), B_WOULD_BLOCK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_port_etc(port, &code, buffer, 16, B_TIMEOUT, kTimeout),
            B_TIMED_OUT);
  EXPECT_EQ(port_buffer_size_etc(port, B_TIMEOUT, kTimeout), B_TIMED_OUT);
  // Two calls wait in turn, so at least 200000 microseconds have to pass. There is no upper bound,
  // since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(2 * kTimeout));

  // The kernel's queue bound, not the capacity, makes the port full.
  int32 queued = 0;
  while (write_port_etc(port, 1, "m", 1, B_TIMEOUT, 0) == B_OK &&
         queued < 1000) {
    queued++;
  }
  int32 limit = queue_length_limit();
  EXPECT_GE(queued, limit);
  EXPECT_LE(queued, limit + 1);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(write_port_etc(port, 1, "m", 1, B_TIMEOUT, kTimeout),
            B_TIMED_OUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::microseconds(kTimeout));

  // A message waiting makes the timed calls return at once.
  EXPECT_EQ(port_buffer_size_etc(port, B_TIMEOUT, 0), 1);
  EXPECT_EQ(read_port_etc(port, &code, buffer, 16, B_TIMEOUT, 0), 1);
  EXPECT_EQ(write_port_etc(port, 1, "m", 1, B_TIMEOUT, 0), B_OK);
  delete_port(port);
}

TEST_F(PortsTest, BlockedWriterWakesWhenRoomOrPortGoes) {
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  // Writes until the port refuses; the condition does the work. Both rounds below need a full
  // port, or the writer would not block.
  while (write_port_etc(port, 1, "m", 1, B_TIMEOUT, 0) == B_OK) {
  }
  // The order matters. In the first round one message is read and the blocked writer's message
  // takes its place, so the port is full again for the second. That round deletes the port and can
  // only come last.
  for (bool deleteIt : {false, true}) {
    SCOPED_TRACE(deleteIt ? "port deleted" : "room made");
    std::atomic<pid_t> writerTask{0};
    auto writer = std::async(std::launch::async, [&] {
      writerTask = gettid();
      return write_port(port, 2, "late", 4);
    });
    while (writerTask == 0)
      std::this_thread::yield();
    ASSERT_TRUE(wait_in_syscall(task_path(writerTask), SYS_sendmsg));
    if (deleteIt) {
      EXPECT_EQ(delete_port(port), B_OK);
    } else {
      char buffer[16];
      int32 code;
      EXPECT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 1);
    }
    ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(writer.get(), deleteIt ? B_BAD_PORT_ID : B_OK);
  }
}

// --- Users, namespaces and the directory --------------------------------------

TEST_F(PortsTest, DatagramsOfAnotherUserAreNeverDelivered) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to send as another user";
  port_id port = create_port(1, "guarded");
  ASSERT_GT(port, 0);
  std::string path = SocketPath(port);

  ChildProcess stranger([&] {
    // Connected while still root: the namespace directory is closed to
    // others, and the check under test is the one on each datagram.
    int socket = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(socket, reinterpret_cast<sockaddr*>(&address),
                sizeof(address)) != 0) {
      return 1;
    }
    // The group goes first: once the user id is changed, the process no longer has the right to
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 2;
    std::vector<char> message = inline_datagram(66, "forged");
    // The empty path stands for the address the socket is already connected to. The kernel accepts
    // this datagram and the notice after it, so both are in the port's queue before the owner
    // writes.
    if (send_raw(socket, "", message.data(), message.size()) < 0)
      return 3;
    PortHeader notice{0, kPortDeletedNotice, 0};
    if (send_raw(socket, "", &notice, sizeof(notice)) < 0)
      return 4;
    // Through the layer, the directory of another user is refused.
    if (write_port(port, 66, "forged", 6) != B_PERMISSION_DENIED)
      return 5;
    return 0;
  });
  ASSERT_EQ(stranger.Wait(), 0);

  // Queued behind the two datagrams of the stranger, yet it has to be the first one read. That the
  // port still works also shows that the forged notice did not delete it.
  ASSERT_EQ(write_port(port, 7, "own", 3), B_OK);
  char buffer[16];
  int32 code;
  ASSERT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 3);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(std::string(buffer, 3), "own");
  EXPECT_EQ(read_port_etc(port, &code, buffer, 16, B_TIMEOUT, 0),
            B_WOULD_BLOCK);
  EXPECT_EQ(find_port("guarded"), port);
  EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, NamespacesDoNotSeeEachOthersNames) {
  std::string first = fRoot + "/first";
  std::string second = fRoot + "/second";
  UseNamespace(first);
  port_id a = create_port(1, "shared name");
  ASSERT_GT(a, 0);
  UseNamespace(second);
  EXPECT_EQ(find_port("shared name"), B_NAME_NOT_FOUND);
  port_id b = create_port(1, "shared name");
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(find_port("shared name"), b);

  // A child that picks its own namespace sees only that one.
  ChildProcess child([&] {
    // Changes the environment of the child alone; the parent goes on with the second namespace.
    setenv(OSTREVEL_RUNTIME_DIR_VARIABLE, first.c_str(), 1);
    if (find_port("shared name") != a)
      return 1;
    return write_port(a, 1, "to a", 4) == B_OK ? 0 : 2;
  });
  EXPECT_EQ(child.Wait(), 0);
  char buffer[16];
  int32 code;
  // The environment names the second namespace here, yet the owner can still read its port from
  // the first. Only b staying empty shows that the child's message went to the right one.
  EXPECT_EQ(read_port_etc(a, &code, buffer, 16, B_TIMEOUT, 0), 4);
  EXPECT_EQ(read_port_etc(b, &code, buffer, 16, B_TIMEOUT, 0),
            B_WOULD_BLOCK);

  UseNamespace(first);
  EXPECT_EQ(find_port("shared name"), a);
  // A port remembers its own namespace.
  EXPECT_EQ(delete_port(b), B_OK);
  EXPECT_EQ(delete_port(a), B_OK);
}

TEST_F(PortsTest, TheDirectoryIsChosenFromTheEnvironment) {
  unsetenv(OSTREVEL_RUNTIME_DIR_VARIABLE);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::PortDirectory::CurrentPath(),
            "/tmp/ostrevel-" + std::to_string(geteuid()));

  std::string xdg = fRoot + "/xdg";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  setenv(OSTREVEL_RUNTIME_DIR_VARIABLE, "", 1);
  EXPECT_EQ(platform::PortDirectory::CurrentPath(), xdg + "/ostrevel");
  port_id port = create_port(1, "xdg");
  ASSERT_GT(port, 0);
  // Set by hand, because UseNamespace would also set the variable whose absence is being tested.
  fNamespace = xdg + "/ostrevel";
  EXPECT_TRUE(Files().count(std::to_string(port)));
  struct ::stat info;
  ASSERT_EQ(::lstat(fNamespace.c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode has to be exactly 0700
  // and not merely closed to others.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((fNamespace + "/names").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, DirectoryThatIsNotOursAloneIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool needsRoot;
  };
  const Case cases[] = {
      {"open to others", [](const std::string& p) { mkdir(p.c_str(), 0755); },
       false},
      {"group writable", [](const std::string& p) { mkdir(p.c_str(), 0770); },
       false},
      {"a symbolic link",
       [](const std::string& p) {
         // The directory behind the link is closed to others and owned by the caller, so the link
         // itself is the one reason left for refusing it.
         mkdir((p + "-real").c_str(), 0700);
         EXPECT_EQ(symlink((p + "-real").c_str(), p.c_str()), 0);
       },
       false},
      {"a file",
       [](const std::string& p) { close(creat(p.c_str(), 0600)); }, false},
      {"names open to others",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         mkdir((p + "/names").c_str(), 0777);
         // mkdir takes the umask off its mode: with a umask of 022, 0777 becomes 0755. chmod does
         // not, so this case is writable by others on any machine.
         chmod((p + "/names").c_str(), 0777);
       },
       false},
      {"owned by another user",
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         // Going on after a failed chown would leave a directory that is in order, and the case
         // would fail for a misleading reason.
         if (chown(p.c_str(), 65534, 65534) != 0)
           abort();
       },
       true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0)
      continue;
    // Each case that runs gets a path not used before, bad0, bad1 and so on, so a directory left
    // by one cannot affect the next.
    std::string path = fRoot + "/bad" + std::to_string(index++);
    c.make(path);
    UseNamespace(path);
    EXPECT_EQ(create_port(1, "squatted"), B_PERMISSION_DENIED);
    EXPECT_EQ(find_port("squatted"), B_PERMISSION_DENIED);
    // No port has been made in this directory. The refusal instead of B_BAD_PORT_ID shows that the
    // directory is checked before the id is looked up.
    EXPECT_EQ(write_port(12345, 0, "x", 1), B_PERMISSION_DENIED);
  }
}

TEST_F(PortsTest, LongNamespacePathsWork) {
  std::string path = fRoot;
  // A socket address on Linux holds 108 bytes of path. With 150 or more before the namespace and
  // the id are added, the socket file cannot be named there by its full path.
  while (path.size() < 150)
    path += "/a-rather-long-directory-name";
  ASSERT_TRUE(fs::create_directories(path));
  UseNamespace(path + "/ns");
  port_id port = create_port(1, "far away");
  ASSERT_GT(port, 0);
  ChildProcess writer([&] {
    port_id found = find_port("far away");
    return found == port && write_port(found, 4, "hello", 5) == B_OK ? 0 : 1;
  });
  EXPECT_EQ(writer.Wait(), 0);
  char buffer[16];
  int32 code;
  EXPECT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(delete_port(port), B_OK);
  EXPECT_TRUE(Files("names").empty());
}

// --- Names and the wire format ---------------------------------------------

TEST_F(PortsTest, NamesAreEscapedIntoLinksToTheId) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Bytes other than letters, digits and the underscore become a percent sign and two capital hex
  // digits, here '/' (0x2F) as %2F. The two dots would name the parent directory, and a bare
  // percent sign could be mistaken for an escape. Escaping goes byte by byte, so an accented
  // letter of two UTF-8 bytes gives two escapes.
  const Case cases[] = {
      {"ostrevel_port", "ostrevel_port"},
      {"a/b c", "a%2Fb%20c"},
      {"..", "%2E%2E"},
      {"50%", "50%25"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"1234567890123456789012345678901", "1234567890123456789012345678901"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::PortDirectory::EscapeName(c.name), c.file);
    port_id port = create_port(1, c.name);
    ASSERT_GT(port, 0);
    std::string link = fNamespace + "/names/" + c.file;
    char target[32];
    ssize_t length = readlink(link.c_str(), target, sizeof(target));
    ASSERT_GT(length, 0);
    // readlink adds no terminator, so the length it returned has to end the string.
    EXPECT_EQ(std::string(target, length), std::to_string(port));
    struct ::stat info;
    ASSERT_EQ(::lstat(SocketPath(port).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(find_port(c.name), port);
    EXPECT_EQ(delete_port(port), B_OK);
    // is_symlink looks at the link itself. A test for existence would follow it and report a
    // dangling link as absent.
    EXPECT_FALSE(fs::is_symlink(link));
  }
}

TEST_F(PortsTest, ALiveHoldersNameIsRefusedToEveryOtherPort) {
  port_id first = create_port(1, "twice");
  ASSERT_GT(first, 0);
  // Taken while the holder is the only port. Comparing it later shows that a refused create
  // removed the socket file it may have made on the way.
  std::set<std::string> files = Files();

  EXPECT_EQ(create_port(1, "twice"), B_NAME_IN_USE);
  ChildProcess other(
      [] { return create_port(1, "twice") == B_NAME_IN_USE ? 0 : 1; });
  EXPECT_EQ(other.Wait(), 0);
  // The refused ports left nothing behind, and the holder is untouched.
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(find_port("twice"), first);
  ASSERT_EQ(write_port(first, 3, "still", 5), B_OK);
  char buffer[16];
  int32 code;
  EXPECT_EQ(read_port_etc(first, &code, buffer, 16, B_TIMEOUT, 0), 5);

  // Once the holder is gone the name is free again.
  EXPECT_EQ(delete_port(first), B_OK);
  port_id next = create_port(1, "twice");
  ASSERT_GT(next, 0);
  EXPECT_EQ(find_port("twice"), next);
  EXPECT_EQ(delete_port(next), B_OK);
}

TEST_F(PortsTest, OneOfManyRacingCreatorsGetsTheName) {
  constexpr int kCreators = 4;
  // Works as a gate: nothing is put into it until the last child has been forked, so the creators
  // start close together and not in the order of their forks.
  Pipe start;
  Pipe results;
  Pipe finish;
  std::vector<std::unique_ptr<ChildProcess>> creators;
  for (int i = 0; i < kCreators; i++) {
    creators.push_back(std::make_unique<ChildProcess>([&] {
      int32 ignored;
      if (!start.Take(&ignored))
        return 1;
      results.Put(create_port(1, "contested"));
      // The winner holds the name until every creator has tried.
      finish.Take(&ignored);
      return 0;
    }));
    ASSERT_TRUE(creators.back()->Started());
  }
  for (int i = 0; i < kCreators; i++)
    ASSERT_TRUE(start.Put(1));
  int winners = 0;
  int refused = 0;
  for (int i = 0; i < kCreators; i++) {
    int32 result;
    ASSERT_TRUE(results.Take(&result));
    // Results arrive in any order, so only the totals are compared. An error other than
    // B_NAME_IN_USE adds to neither count and makes the check for three refusals fail.
    if (result > 0)
      winners++;
    else if (result == B_NAME_IN_USE)
      refused++;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(refused, kCreators - 1);
  for (int i = 0; i < kCreators; i++)
    ASSERT_TRUE(finish.Put(1));
  for (auto& creator : creators)
    EXPECT_EQ(creator->Wait(), 0);
}

TEST_F(PortsTest, HandMadeDatagramsFollowTheDocumentedLayout) {
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  std::string path = SocketPath(port);
  int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);

  // Rejected: too short, a size that does not match, unknown flags, a
  // memfd body without its descriptor, a notice while the port lives.
  std::vector<char> shortOne = inline_datagram(1, "abc");
  // Only the first 8 bytes are sent, less than a whole header.
  EXPECT_GE(send_raw(socket, path, shortOne.data(), 8), 0);
  std::vector<char> mismatched = inline_datagram(2, "abc");
  PortHeader* header = reinterpret_cast<PortHeader*>(mismatched.data());
  // The header claims four bytes while three follow it.
  header->size = 4;
  EXPECT_GE(send_raw(socket, path, mismatched.data(), mismatched.size()), 0);
  std::vector<char> unknown = inline_datagram(3, "abc");
  reinterpret_cast<PortHeader*>(unknown.data())->flags = 0x80;
  EXPECT_GE(send_raw(socket, path, unknown.data(), unknown.size()), 0);
  PortHeader noFd{4, kPortBodyInMemfd, 3};
  EXPECT_GE(send_raw(socket, path, &noFd, sizeof(noFd)), 0);
  PortHeader notice{0, kPortDeletedNotice, 0};
  EXPECT_GE(send_raw(socket, path, &notice, sizeof(notice)), 0);

  // Accepted: an inline body and a memfd body.
  std::vector<char> good = inline_datagram(5, "inline body");
  // The sends before this one succeed too, since the kernel does not look inside a datagram. They
  // are sorted out by the reader, so the first read has to pass over five rejected datagrams and
  // return this one without waiting.
  EXPECT_GE(send_raw(socket, path, good.data(), good.size()), 0);
  int memfd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(memfd, 0);
  ASSERT_EQ(write(memfd, "memfd body", 10), 10);
  // The body is written first, because F_SEAL_WRITE would forbid it afterwards. The last seal
  // keeps the others from being added to.
  ASSERT_EQ(fcntl(memfd, F_ADD_SEALS,
                  F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
            0);
  PortHeader viaMemfd{6, kPortBodyInMemfd, 10};
  EXPECT_GE(send_raw(socket, path, &viaMemfd, sizeof(viaMemfd), memfd), 0);
  // The queued datagram holds its own reference to the file, so the body can still be read after
  // the sender has closed its descriptor.
  close(memfd);
  close(socket);

  char buffer[32];
  int32 code;
  ASSERT_EQ(read_port_etc(port, &code, buffer, 32, B_TIMEOUT, 0), 11);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(std::string(buffer, 11), "inline body");
  ASSERT_EQ(read_port_etc(port, &code, buffer, 32, B_TIMEOUT, 0), 10);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(std::string(buffer, 10), "memfd body");
  EXPECT_EQ(read_port_etc(port, &code, buffer, 32, B_TIMEOUT, 0),
            B_WOULD_BLOCK);
  EXPECT_EQ(delete_port(port), B_OK);
}

// --- Bad input and seams ----------------------------------------------------

TEST_F(PortsTest, BadInputGivesErrorsNeverACrash) {
  port_id gone = create_port(1, "gone");
  ASSERT_GT(gone, 0);
  ASSERT_EQ(delete_port(gone), B_OK);
  port_id live = create_port(1, nullptr);
  ASSERT_GT(live, 0);
  // The constant counts the terminating zero, so a name may have one character less. The two
  // strings lie on either side of that border.
  const std::string longest(B_OS_NAME_LENGTH - 1, 'n');
  const std::string tooLong(B_OS_NAME_LENGTH, 'n');
  char buffer[16];
  int32 code;

  struct Case {
    const char* what;
    // Port ids, status codes and sizes come back in different types; int64 holds them all, so one
    // table can serve.
    std::function<int64()> call;
    int64 expected;
  };
  const Case cases[] = {
      {"capacity 0", [&] { return create_port(0, "c"); }, B_BAD_VALUE},
      {"capacity -1", [&] { return create_port(-1, "c"); }, B_BAD_VALUE},
      {"name too long", [&] { return create_port(1, tooLong.c_str()); },
       B_BAD_VALUE},
      {"find null", [&] { return find_port(nullptr); }, B_BAD_VALUE},
      {"find too long", [&] { return find_port(tooLong.c_str()); },
       B_BAD_VALUE},
      {"find unknown", [&] { return find_port("unknown"); }, B_NAME_NOT_FOUND},
      {"find empty", [&] { return find_port(""); }, B_NAME_NOT_FOUND},
      {"find deleted", [&] { return find_port("gone"); }, B_NAME_NOT_FOUND},
      {"write deleted", [&] { return write_port(gone, 0, "x", 1); },
       B_BAD_PORT_ID},
      {"write id 0", [&] { return write_port(0, 0, "x", 1); }, B_BAD_PORT_ID},
      {"write id -5", [&] { return write_port(-5, 0, "x", 1); },
       B_BAD_PORT_ID},
      {"write null body", [&] { return write_port(live, 0, nullptr, 3); },
       B_BAD_VALUE},
      {"read deleted", [&] { return read_port(gone, &code, buffer, 16); },
       B_BAD_PORT_ID},
      {"read id -5", [&] { return read_port(-5, &code, buffer, 16); },
       B_BAD_PORT_ID},
      {"read null buffer", [&] { return read_port(live, &code, nullptr, 4); },
       B_BAD_VALUE},
      {"size of deleted", [&] { return port_buffer_size(gone); },
       B_BAD_PORT_ID},
      {"delete deleted", [&] { return delete_port(gone); }, B_BAD_PORT_ID},
      {"delete id 0", [&] { return delete_port(0); }, B_BAD_PORT_ID},
  };
  // The live port is still empty here, so the read with a null buffer has to be refused before it
  // waits, or this loop would hang.
  for (const Case& c : cases)
    EXPECT_EQ(c.call(), c.expected) << c.what;

  // The longest name is fine; a zero-size read consumes one message.
  port_id named = create_port(1, longest.c_str());
  ASSERT_GT(named, 0);
  EXPECT_EQ(find_port(longest.c_str()), named);
  ASSERT_EQ(write_port(live, 11, "first", 5), B_OK);
  ASSERT_EQ(write_port(live, 12, nullptr, 0), B_OK);
  ASSERT_EQ(write_port(live, 13, "third", 5), B_OK);
  code = 0;
  // A null buffer is accepted when the size is 0, and the message is used up all the same: the
  // next read gets code 12. That next result is also 0, this time because the body is empty.
  EXPECT_EQ(read_port(live, &code, nullptr, 0), 0);
  EXPECT_EQ(code, 11);
  EXPECT_EQ(read_port(live, &code, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(code, 12);
  // The code may be left out by passing null.
  EXPECT_EQ(read_port(live, nullptr, buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "third");
  EXPECT_EQ(delete_port(named), B_OK);
  EXPECT_EQ(delete_port(live), B_OK);
}

TEST_F(PortsTest, SeamsFailCreateAndReadOnDemand) {
  platform::reset_call_counts();
  // An injected failure is used up by one call, so the second create with the same name succeeds.
  // The failed one must not have left the name taken.
  platform::inject_failure(platform::Call::kCreatePort, B_NO_MORE_PORTS);
  EXPECT_EQ(create_port(1, "seam"), B_NO_MORE_PORTS);
  EXPECT_EQ(find_port("seam"), B_NAME_NOT_FOUND);
  port_id port = create_port(1, "seam");
  ASSERT_GT(port, 0);
  // The call that was made to fail counts as well: one failure and one success give 2.
  EXPECT_EQ(platform::call_count(platform::Call::kCreatePort), 2);

  ASSERT_EQ(write_port(port, 9, "kept", 4), B_OK);
  platform::inject_failure(platform::Call::kReadPort, B_INTERRUPTED);
  char buffer[16];
  int32 code;
  EXPECT_EQ(read_port(port, &code, buffer, sizeof(buffer)), B_INTERRUPTED);
  // The interrupted read did not take the message, so the next one still finds it.
  EXPECT_EQ(read_port(port, &code, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(platform::call_count(platform::Call::kReadPort), 2);
  EXPECT_EQ(delete_port(port), B_OK);
}

// --- Kept connections ----------------------------------------------------------

// A port of a child process that reads nothing until told to: its socket
// stays alive while the test makes the port go away around it.
class IdlePortOwner {
 public:
  // The child is forked while the members are being set up, so it works on its own copy of the
  // object and talks only through the pipes. If it does not start or sends no id, Port gives -1,
  // which tests check before going on.
  IdlePortOwner()
      : fChild([this] {
          port_id port = create_port(1, nullptr);
          fIds.Put(port);
          int32 command;
          // Take gives up after a while, so a child that gets no command ends by itself. A test
          // therefore cannot leave its owner idle for longer than kPatience.
          while (fCommands.Take(&command)) {
            if (command == kDelete)
              fResults.Put(delete_port(port));
            else if (command == kCount)
              fResults.Put(Drain(port));
          }
          return 0;
        }) {
    if (!fChild.Started() || !fIds.Take(&fPort))
      fPort = -1;
  }

  port_id Port() const { return fPort; }
  void Kill() { fChild.Kill(); }
  // The owner's own delete_port of its port.
  status_t Delete() { return Ask(kDelete); }
  // The number of messages waiting, read off the port.
  int32 Count() { return Ask(kCount); }

 private:
  enum { kDelete = 1, kCount = 2 };

  // Runs in the child, since only the owner may read. Stops at the first error, whether the port
  // is empty or deleted, so messages that arrived before a deletion are still counted. Bodies
  // longer than the buffer are cut but count as one message.
  static int32 Drain(port_id port) {
    int32 count = 0;
    char buffer[16];
    int32 code;
    while (read_port_etc(port, &code, buffer, sizeof(buffer), B_TIMEOUT, 0) >=
           0) {
      count++;
    }
    return count;
  }

  int32 Ask(int32 command) {
    int32 result = B_ERROR;
    // After Kill the Put still succeeds, because this process holds the reading end too; Take then
    // runs out of time and B_ERROR is returned.
    if (!fCommands.Put(command) || !fResults.Take(&result))
      return B_ERROR;
    return result;
  }

  Pipe fIds;
  Pipe fCommands;
  Pipe fResults;
  // Has to stay below the pipes: members are set up in order of declaration, and the child uses
  // the pipes from the moment it is forked.
  ChildProcess fChild;
  int32 fPort = -1;
};

TEST_F(PortsTest, AKeptConnectionNeverOutlivesItsPort) {
  struct Case {
    const char* what;
    std::function<void(IdlePortOwner&)> remove;
  };
  const Case cases[] = {
      {"deleted by its owner",
       [](IdlePortOwner& owner) { EXPECT_EQ(owner.Delete(), B_OK); }},
      // The owner's socket lives on until it reads the notice: only the
      // check of the socket file keeps writers out.
      {"deleted by a third process",
       [](IdlePortOwner& owner) {
         port_id port = owner.Port();
         ChildProcess deleter(
             [port] { return delete_port(port) == B_OK ? 0 : 1; });
         EXPECT_EQ(deleter.Wait(), 0);
       }},
      {"owner killed", [](IdlePortOwner& owner) { owner.Kill(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdlePortOwner owner;
    ASSERT_GT(owner.Port(), 0);
    ASSERT_EQ(write_port(owner.Port(), 1, "kept", 4), B_OK);
    // The set belongs to the whole process and may hold connections from earlier writes, so the
    // checks compare with this number and not with a fixed one.
    size_t kept = PortConnections::Default().Count();
    ASSERT_GT(kept, 0u);

    c.remove(owner);
    EXPECT_EQ(write_port(owner.Port(), 2, "late", 4), B_BAD_PORT_ID);
    EXPECT_EQ(write_port_etc(owner.Port(), 2, "late", 4, B_TIMEOUT, 0),
              B_BAD_PORT_ID);
    // The first failed write dropped the connection. The second had none to drop, so the count has
    // gone down by one and not two.
    EXPECT_EQ(PortConnections::Default().Count(), kept - 1);
  }
}

TEST_F(PortsTest, AnIdTakenOverIsReachedThroughANewConnection) {
  IdlePortOwner owner;
  ASSERT_GT(owner.Port(), 0);
  ASSERT_EQ(write_port(owner.Port(), 1, "first", 5), B_OK);

  // Deleted by a third process while its owner lives on, and the id
  // taken by a socket made by hand.
  port_id port = owner.Port();
  ChildProcess deleter(
      [port] { return delete_port(port) == B_OK ? 0 : 1; });
  ASSERT_EQ(deleter.Wait(), 0);
  // The delete removed the socket file, so the path is free to bind again while the old owner's
  // socket is still open.
  BoundSocket successor(SocketPath(port));
  ASSERT_TRUE(successor.IsBound()) << strerror(errno);

  // A connected socket stays tied to the socket it was connected to, whatever happens to the file.
  // Success alone would not show which one was reached, so both ends are looked at afterwards.
  ASSERT_EQ(write_port(port, 2, "second", 6), B_OK);
  EXPECT_EQ(successor.Take(), std::optional<std::string>("second"));
  // The old owner's port got only the first message (its reader sees the
  // deletion right after it).
  EXPECT_EQ(owner.Count(), 1);
}

TEST_F(PortsTest, ASocketOfAnotherUserInAPortsPlaceGetsNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a socket file to another user";
  // As another user could do while the directory was open to others: the
  // port's socket file replaced by one of their own.
  IdlePortOwner owner;
  ASSERT_GT(owner.Port(), 0);
  ASSERT_EQ(write_port(owner.Port(), 1, "kept", 4), B_OK);
  const port_id port = owner.Port();
  // Only the file goes; the owner's socket and the connection to it would still carry a message if
  // the file were not checked.
  ASSERT_EQ(unlink(SocketPath(port).c_str()), 0);
  BoundSocket planted(SocketPath(port));
  ASSERT_TRUE(planted.IsBound()) << strerror(errno);
  ASSERT_EQ(lchown(SocketPath(port).c_str(), 65534, 65534), 0);

  // Neither through the kept connection nor through a new one.
  EXPECT_EQ(write_port(port, 2, "secret", 6), B_PERMISSION_DENIED);
  EXPECT_EQ(write_port_etc(port, 2, "secret", 6, B_TIMEOUT, 0),
            B_PERMISSION_DENIED);
  EXPECT_EQ(planted.Take(), std::nullopt);
  EXPECT_EQ(owner.Count(), 1);
}

TEST_F(PortsTest, ANewConnectionChecksTheNamespaceAgain) {
  IdlePortOwner first;
  IdlePortOwner second;
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  // The namespace is open and checked for this process now.
  ASSERT_EQ(write_port(first.Port(), 1, "checked", 7), B_OK);

  ASSERT_EQ(chmod(fNamespace.c_str(), 0777), 0);
  // The second port has not been written to yet, so this write needs a new connection, and the
  // namespace is examined again although an earlier write found it in order.
  EXPECT_EQ(write_port(second.Port(), 2, "open", 4), B_PERMISSION_DENIED);
  ASSERT_EQ(chmod(fNamespace.c_str(), 0700), 0);
  EXPECT_EQ(write_port(second.Port(), 3, "ours", 4), B_OK);
  // One message, the last: the refused one did not reach the port.
  EXPECT_EQ(second.Count(), 1);
}

TEST_F(PortsTest, AProcessOutOfDescriptorsStillWritesToANewPort) {
  // Called while descriptors are still to be had; below, there are none left to set aside.
  platform::DescriptorReserve::KeepDefault();
  IdlePortOwner first;
  IdlePortOwner second;
  ASSERT_GT(first.Port(), 0);
  ASSERT_GT(second.Port(), 0);
  ASSERT_EQ(write_port(first.Port(), 1, "kept", 4), B_OK);

  // Every descriptor below a lowered limit taken.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t inUse = static_cast<rlim_t>(std::distance(
      fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  rlimit lowered = saved;
  // The limit applies to descriptor numbers, so a small margin above those in use leaves just a
  // few for the loop to take. The count includes the one the directory iterator itself has open.
  lowered.rlim_cur = inUse + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<platform::FileDescriptor> taken;
  while (true) {
    platform::FileDescriptor fd(open("/", O_PATH | O_CLOEXEC));
    if (!fd.IsValid())
      break;
    taken.push_back(std::move(fd));
  }
  // Read straight after the failed open, before another call can replace it. It is compared with
  // EMFILE later, to prove that the limit was what stopped the loop.
  const int error = errno;

  // A new connection, a large body in a memfd, and the next new
  // connection after them.
  status_t small = write_port(second.Port(), 2, "new", 3);
  std::vector<char> large = make_body(kPortInlineLimit + 1, 3);
  status_t memfd = write_port(first.Port(), 3, large.data(), large.size());
  status_t again = write_port(second.Port(), 4, "again", 5);

  taken.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(error, EMFILE);
  EXPECT_EQ(small, B_OK);
  EXPECT_EQ(memfd, B_OK);
  EXPECT_EQ(again, B_OK);
  // The small and the large message; the second owner gets "new" and "again".
  EXPECT_EQ(first.Count(), 2);
  EXPECT_EQ(second.Count(), 2);
}

TEST_F(PortsTest, WritesFollowTheNamespaceOfTheEnvironment) {
  IdlePortOwner owner;
  ASSERT_GT(owner.Port(), 0);
  ASSERT_EQ(write_port(owner.Port(), 1, "to the first", 12), B_OK);

  // Another namespace with a socket by hand under the same id.
  UseNamespace(fRoot + "/other");
  // Made and deleted only so that the other namespace gets its directory, in which the socket
  // below can then be bound.
  port_id made = create_port(1, nullptr);
  ASSERT_GT(made, 0);
  ASSERT_EQ(delete_port(made), B_OK);
  BoundSocket twin(SocketPath(owner.Port()));
  ASSERT_TRUE(twin.IsBound()) << strerror(errno);

  // The id and the process are the same as for the first write; only the variable differs. A
  // connection found by the id alone would deliver this to the first owner.
  ASSERT_EQ(write_port(owner.Port(), 2, "to the other", 12), B_OK);
  EXPECT_EQ(twin.Take(), std::optional<std::string>("to the other"));
  EXPECT_EQ(owner.Count(), 1);
}

TEST_F(PortsTest, ANamespaceMadeAgainAtItsPathIsOpenedAgain) {
  port_id port = create_port(1, "again");
  ASSERT_GT(port, 0);
  ASSERT_EQ(delete_port(port), B_OK);
  // The process has used this directory before, and whatever it still has open refers to the
  // removed one. A port made through that would not appear at the path.
  fs::remove_all(fNamespace);

  port_id next = create_port(1, "again");
  ASSERT_GT(next, 0);
  EXPECT_TRUE(Files().count(std::to_string(next)));
  EXPECT_EQ(find_port("again"), next);
  EXPECT_EQ(delete_port(next), B_OK);

  // Made again by someone who left it open to others: refused, although
  // the path is the one that was checked before.
  fs::remove_all(fNamespace);
  ASSERT_EQ(mkdir(fNamespace.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((fNamespace + "/names").c_str(), 0700), 0);
  // Set after the contents are made, and with chmod, so that the umask cannot take the open bits
  // away. The names directory stays at 0700, which leaves this mode as the one cause of the
  // refusal.
  ASSERT_EQ(chmod(fNamespace.c_str(), 0755), 0);
  EXPECT_EQ(create_port(1, "again"), B_PERMISSION_DENIED);
  EXPECT_EQ(find_port("again"), B_PERMISSION_DENIED);
}

TEST_F(PortsTest, KeptConnectionsAreBoundedAndClosedWhenDropped) {
  // The iterator's own descriptor is part of each count and drops out when two counts are
  // compared.
  auto countFds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"),
                         fs::directory_iterator());
  };
  std::vector<port_id> ports;
  for (int i = 0; i < 3; i++) {
    ports.push_back(create_port(1, nullptr));
    ASSERT_GT(ports.back(), 0);
  }
  auto directory = std::make_shared<platform::PortDirectory>();
  ASSERT_EQ(directory->Open(fNamespace, false), B_OK);
  auto fdsBefore = countFds();
  {
    // Room for two, but three ports are written to. The third send drops ports[0]; sending to
    // ports[0] again then drops ports[1], so connections to ports[2] and ports[0] remain. Leaving
    // the scope has to close what Forget left.
    PortConnections connections(2);
    for (port_id port : ports)
      ASSERT_EQ(connections.Send(directory, port, 4, "m", 1, -1), B_OK);
    EXPECT_EQ(connections.Count(), 2u);
    // The least recently used went first, and comes back when needed.
    ASSERT_EQ(connections.Send(directory, ports[0], 5, "n", 1, -1), B_OK);
    EXPECT_EQ(connections.Count(), 2u);
    connections.Forget(directory.get(), ports[0]);
    EXPECT_EQ(connections.Count(), 1u);
  }
  EXPECT_EQ(countFds(), fdsBefore);
  for (size_t i = 0; i < ports.size(); i++) {
    char byte;
    int32 code;
    EXPECT_EQ(read_port_etc(ports[i], &code, &byte, 1, B_TIMEOUT, 0), 1);
    EXPECT_EQ(code, 4);
  }
  // The "n" sent after the reconnect, behind the "m" read above. It is read with no room for its
  // body, hence 0.
  EXPECT_EQ(read_port_etc(ports[0], nullptr, nullptr, 0, B_TIMEOUT, 0), 0);

  // The process's own set stays within its bound.
  const size_t kMany = PortConnections::kDefaultCapacity + 6;
  for (size_t i = ports.size(); i < kMany; i++) {
    ports.push_back(create_port(1, nullptr));
    ASSERT_GT(ports.back(), 0);
  }
  for (port_id port : ports)
    ASSERT_EQ(write_port(port, 6, "o", 1), B_OK);
  EXPECT_LE(PortConnections::Default().Count(),
            PortConnections::kDefaultCapacity);
  for (port_id port : ports)
    EXPECT_EQ(delete_port(port), B_OK);
}

TEST_F(PortsTest, LargeMessagesFillTheQueueNotTheWritersSocket) {
  port_id full = create_port(1, nullptr);
  port_id other = create_port(1, nullptr);
  ASSERT_GT(full, 0);
  ASSERT_GT(other, 0);
  // The largest body that still travels inside its datagram, the heaviest load on a socket's send
  // buffer.
  std::vector<char> body = make_body(kPortInlineLimit, 1);
  int32 queued = 0;
  while (write_port_etc(full, 1, body.data(), body.size(), B_TIMEOUT, 0) ==
             B_OK &&
         queued < 1000) {
    queued++;
  }
  int32 limit = queue_length_limit();
  // As many large messages fit as messages of one byte. If they all had to share one sending
  // socket's buffer, it would run out before the queue is full.
  EXPECT_GE(queued, limit);
  EXPECT_LE(queued, limit + 1);

  // A writer waiting on the full port holds up no other message.
  std::atomic<pid_t> writerTask{0};
  auto writer = std::async(std::launch::async, [&] {
    writerTask = gettid();
    return write_port(full, 2, body.data(), body.size());
  });
  while (writerTask == 0)
    std::this_thread::yield();
  ASSERT_TRUE(wait_in_syscall(task_path(writerTask), SYS_sendmsg));
  // With a timeout of 0 this cannot wait behind the blocked thread; it gets through at once or
  // fails.
  EXPECT_EQ(write_port_etc(other, 3, body.data(), body.size(), B_TIMEOUT, 0),
            B_OK);

  std::vector<char> buffer(kPortInlineLimit);
  int32 code;
  // One round more than were queued: the first read makes room for the blocked writer, whose
  // message with code 2 comes last.
  for (int32 i = 0; i <= queued; i++) {
    ASSERT_EQ(read_port(full, &code, buffer.data(), buffer.size()),
              static_cast<ssize_t>(body.size()));
    EXPECT_EQ(code, i < queued ? 1 : 2);
    EXPECT_TRUE(body_matches(buffer.data(), buffer.size(), 1));
  }
  ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(writer.get(), B_OK);
  EXPECT_EQ(read_port(other, &code, buffer.data(), buffer.size()),
            static_cast<ssize_t>(body.size()));
  EXPECT_EQ(delete_port(full), B_OK);
  EXPECT_EQ(delete_port(other), B_OK);
}

TEST_F(PortsTest, AForkedChildWritesThroughConnectionsOfItsOwn) {
  port_id port = create_port(1, nullptr);
  ASSERT_GT(port, 0);
  // Makes a connection before the fork, so the child inherits an open descriptor for it.
  ASSERT_EQ(write_port(port, 1, "parent", 6), B_OK);
  ChildProcess child([port] {
    // For the child the port belongs to another process.
    return write_port(port, 2, "child", 5) == B_OK &&
                   read_port_etc(port, nullptr, nullptr, 0, B_TIMEOUT, 0) ==
                       B_BAD_PORT_ID
               ? 0
               : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
  // The child closed only its copies of the kept descriptors.
  ASSERT_EQ(write_port(port, 3, "parent again", 12), B_OK);
  // The child is waited for between the parent's two writes, so the order is fixed even though two
  // processes write.
  const int32 expected[] = {1, 2, 3};
  for (int32 want : expected) {
    char buffer[16];
    int32 code;
    ASSERT_GT(read_port_etc(port, &code, buffer, 16, B_TIMEOUT, 0), 0);
    EXPECT_EQ(code, want);
  }
  EXPECT_EQ(delete_port(port), B_OK);
}

// --- Threads ------------------------------------------------------------------

TEST_F(PortsTest, ThreadsShareThePortTable) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  port_id port = create_port(1, "busy");
  ASSERT_GT(port, 0);

  std::vector<std::future<bool>> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.push_back(std::async(std::launch::async, [port, t] {
      for (int i = 0; i < kMessages; i++) {
        // Carries the writer and the position in one number: thread 2 at its sixth message sends 2
        // * 200 + 5 = 405.
        int32 value = t * kMessages + i;
        if (write_port(port, t, &value, sizeof(value)) != B_OK)
          return false;
      }
      return true;
    }));
  }
  // Meanwhile other threads create and delete ports of their own.
  std::vector<std::future<bool>> churners;
  for (int t = 0; t < kThreads; t++) {
    churners.push_back(std::async(std::launch::async, [] {
      for (int i = 0; i < 50; i++) {
        port_id own = create_port(1, nullptr);
        if (own <= 0 || write_port(own, 0, "x", 1) != B_OK)
          return false;
        char byte;
        int32 code;
        if (read_port(own, &code, &byte, 1) != 1 || delete_port(own) != B_OK)
          return false;
      }
      return true;
    }));
  }

  // The next position expected from each writer. Messages of different threads may mix in any
  // order, but those of one thread have to arrive in the order they were sent.
  int next[kThreads] = {};
  for (int received = 0; received < kThreads * kMessages; received++) {
    int32 code;
    int32 value;
    // The timeout is in microseconds, hence the factor of 1000 on the milliseconds of kPatience.
    // It turns a lost message into a failure instead of an endless wait.
    ASSERT_EQ(read_port_etc(port, &code, &value, sizeof(value), B_TIMEOUT,
                            kPatience.count() * 1000LL),
              4);
    // The code is used as an index into next, so its range is asserted before that.
    ASSERT_GE(code, 0);
    ASSERT_LT(code, kThreads);
    EXPECT_EQ(value, code * kMessages + next[code]);
    next[code]++;
  }
  for (auto& writer : writers)
    EXPECT_TRUE(writer.get());
  for (auto& churner : churners)
    EXPECT_TRUE(churner.get());
  EXPECT_EQ(delete_port(port), B_OK);
  // The churners made and deleted 200 ports between them; no socket file of theirs may be left.
  EXPECT_EQ(Files(), std::set<std::string>{"names"});
}

}  // namespace
