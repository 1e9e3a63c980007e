// A channel between two ends: messages each way, inline and in a memfd,
// the refusal of ends that are not a channel of our user, the credentials
// checked on every packet, the end of the channel and a forked child.
#include "platform/kernel/PortChannel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel/OS.h"
#include "platform/kernel/PortDatagram.h"
#include "platform/kernel/PortMessage.h"
#include "platform/kernel/PortTestSupport.h"
#include "testsupport/ChildProcess.h"

namespace platform {
namespace {

using testsupport::ChildProcess;

// In microseconds, so two seconds; the client's end takes it at Open and it bounds its later
// Receive calls.
constexpr bigtime_t kTimeout = 2000000;

// A client's end and the server's, both of this process.
struct Pair {
  PortChannel client;
  PortChannel server;
};

// Returns void because the ASSERT macros need it; a failure here leaves only this function, and
// the calling test goes on with the pair unopened.
void open_pair(Pair* pair) {
  FileDescriptor peer;
  ASSERT_EQ(pair->client.Open(kTimeout, &peer), B_OK);
  ASSERT_EQ(pair->server.Adopt(std::move(peer), geteuid()), B_OK);
}

// An empty body gives an empty string, for which CopyBody must return 0.
std::string body_of(PortDatagram& datagram) {
  std::string body(datagram.Size(), '\0');
  EXPECT_EQ(datagram.CopyBody(body.data(), body.size()),
            ssize_t(body.size()));
  return body;
}

// The descriptor that came with the next datagram on `socket`.
FileDescriptor receive_descriptor(int socket) {
  // One byte of payload is room enough for the "e" sent along with the descriptor. The call blocks
  // until a datagram is there, so the sender must have finished first.
  char byte;
  // The CMSG macros read this buffer as a cmsghdr, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&byte, 1};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) < 0)
    return FileDescriptor();
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS)
    return FileDescriptor();
  int fd;
  // Copied bytewise, as CMSG_DATA need not be aligned for an int.
  memcpy(&fd, CMSG_DATA(rights), sizeof(fd));
  return FileDescriptor(fd);
}

TEST(PortChannelTest, CarriesMessagesBothWaysInlineAndInAMemfd) {
  Pair pair;
  open_pair(&pair);
  // The sizes lie on both sides of the inline limit. Each reply is one byte longer than its
  // request, so at exactly kPortInlineLimit the request still fits and its reply is already over.
  for (size_t size : {size_t(0), size_t(10), kPortInlineLimit,
                      kPortInlineLimit + 1, size_t(3) << 20}) {
    SCOPED_TRACE(size);
    std::string request(size, 'q');
    // A period of 23 shares no factor with power-of-two block sizes, so blocks swapped or repeated
    // would show: index 25 holds 'c', not 'a'.
    for (size_t i = 0; i < size; i++)
      request[i] = char('a' + i % 23);
    ASSERT_EQ(pair.client.Send(7, request.data(), size, -1), B_OK);
    PortDatagram datagram;
    ASSERT_EQ(pair.server.ReceiveNow(&datagram), B_OK);
    ASSERT_EQ(datagram.GetKind(), PortDatagram::kMessage);
    EXPECT_EQ(datagram.Code(), 7);
    EXPECT_EQ(datagram.Sender(), getpid());
    EXPECT_EQ(body_of(datagram), request);
    // One Send is one packet, also for a body in a memfd: nothing is left over.
    EXPECT_EQ(pair.server.ReceiveNow(&datagram), B_WOULD_BLOCK);

    std::string reply = request + "!";
    ASSERT_EQ(pair.server.Send(0, reply.data(), reply.size(), 0), B_OK);
    std::vector<uint8> kept;
    PortMessage message(&kept);
    ASSERT_EQ(pair.client.Receive(&message), B_OK);
    EXPECT_EQ(message.Code(), 0);
    ASSERT_EQ(message.Size(), reply.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.Body()),
                          message.Size()),
              reply);
  }
}

TEST(PortChannelTest, AReceiveEndsAtTheTimeoutAndAtTheEndOfTheChannel) {
  FileDescriptor peer;
  PortChannel client;
  // 20 ms, short because the first Receive waits it out. `peer` stays open meanwhile; closed, it
  // would end the channel instead.
  ASSERT_EQ(client.Open(20000, &peer), B_OK);
  std::vector<uint8> kept;
  PortMessage message(&kept);
  EXPECT_EQ(client.Receive(&message), B_WOULD_BLOCK);

  PortChannel server;
  ASSERT_EQ(server.Adopt(std::move(peer), geteuid()), B_OK);
  // Adopt took over the only copy of the peer, so this close is what the client sees as the end.
  server.Close();
  EXPECT_FALSE(server.IsOpen());
  EXPECT_EQ(client.Receive(&message), B_BAD_PORT_ID);
  EXPECT_EQ(client.Send(1, "x", 1, -1), B_BAD_PORT_ID);
}

TEST(PortChannelTest, RefusesEndsThatAreNotAChannelOfOurUser) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  FileDescriptor readEnd(pipeEnds[0]);
  FileDescriptor writeEnd(pipeEnds[1]);
  int datagramEnds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagramEnds),
            0);
  // Kept open so that the pair stays connected and only its socket type is wrong.
  FileDescriptor datagramPeer(datagramEnds[1]);

  struct Case {
    const char* what;
    FileDescriptor end;
    uid_t user;
  };
  FileDescriptor ours;
  PortChannel client;
  ASSERT_EQ(client.Open(kTimeout, &ours), B_OK);
  // The last end is a proper channel, refused only because the expected user is one above the real
  // one.
  Case cases[] = {
      {"no descriptor", FileDescriptor(), geteuid()},
      {"a pipe", std::move(readEnd), geteuid()},
      {"a datagram pair", FileDescriptor(datagramEnds[0]), geteuid()},
      {"unconnected", FileDescriptor(::socket(AF_UNIX, SOCK_SEQPACKET, 0)),
       geteuid()},
      {"made by another user", std::move(ours), geteuid() + 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortChannel server;
    EXPECT_EQ(server.Adopt(std::move(c.end), c.user), B_BAD_VALUE);
    EXPECT_FALSE(server.IsOpen());
  }
}

TEST(PortChannelTest, PacketsAndPairsOfAnotherUserAreRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  Pair pair;
  open_pair(&pair);
  int carrier[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, carrier), 0);
  FileDescriptor here(carrier[0]);
  FileDescriptor there(carrier[1]);

  ChildProcess stranger([&] {
    // The group goes first: once the user is no longer root, setgid would fail.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      return 1;
    // The client's end, inherited: a packet from this user is dropped.
    std::vector<char> forged(sizeof(PortHeader) + 6);
    PortHeader header{66, 0, 6};
    memcpy(forged.data(), &header, sizeof(header));
    memcpy(forged.data() + sizeof(header), "forged", 6);
    // A plain send on the inherited descriptor, because PortChannel::Send refuses in a forked
    // child. It succeeds here; the refusal happens at the receiver.
    if (send(pair.client.Get(), forged.data(), forged.size(), 0) < 0)
      return 2;
    // A pair of its own, handed over: refused for its maker.
    int ends[2];
    // Made after setuid, so the kernel records the other user as the pair's maker.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0)
      return 3;
    if (send_raw(there.Get(), "", "e", 1, ends[1]) < 0)
      return 4;
    return 0;
  });
  // Both packets are queued once the child has exited, and the descriptor in flight outlives it.
  ASSERT_EQ(stranger.Wait(), 0);

  PortDatagram datagram;
  ASSERT_EQ(pair.server.ReceiveNow(&datagram), B_OK);
  // A rejected packet is still B_OK with its own kind, and the channel stays usable.
  EXPECT_EQ(datagram.GetKind(), PortDatagram::kRejected);
  EXPECT_EQ(pair.server.ReceiveNow(&datagram), B_WOULD_BLOCK);

  FileDescriptor strangers = receive_descriptor(here.Get());
  ASSERT_TRUE(strangers.IsValid());
  PortChannel refused;
  EXPECT_EQ(refused.Adopt(std::move(strangers), geteuid()), B_BAD_VALUE);
}

TEST(PortChannelTest, AForkedChildDoesNotUseItsParentsEnd) {
  Pair pair;
  open_pair(&pair);
  ChildProcess child([&] {
    // The child has a copy of the object and of the descriptor, yet the end counts as closed
    // there.
    if (pair.client.IsOpen())
      return 1;
    if (pair.client.Send(1, "child", 5, -1) != B_BAD_PORT_ID)
      return 2;
    return 0;
  });
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_TRUE(pair.client.IsOpen());
  PortDatagram datagram;
  // Nothing of the child's attempt reached the server.
  EXPECT_EQ(pair.server.ReceiveNow(&datagram), B_WOULD_BLOCK);
}

}  // namespace
}  // namespace platform
