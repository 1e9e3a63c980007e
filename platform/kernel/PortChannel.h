// One end of a channel: a connected pair of Unix sequenced-packet sockets
// that carries port messages (the header and body of docs/ports.md, "The
// datagram") between a client and the server, both ways. A client makes
// the pair, keeps one end and hands the other to the server once, over
// the server's port; its requests and their replies then travel over the
// pair, without a lookup, a reply port or a check of a socket file per
// message. The layout is described in docs/ports.md, "Channels".
//
// The pair has no name in the file system: only the processes that hold
// one of its ends can write to it. Every packet still carries its
// sender's credentials (SO_PASSCRED), and a packet from another user than
// the end's is dropped, as a port drops it.
#ifndef PLATFORM_KERNEL_PORT_CHANNEL_H
#define PLATFORM_KERNEL_PORT_CHANNEL_H

#include <sys/types.h>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class PortDatagram;
class PortMessage;

class PortChannel {
 public:
  PortChannel() = default;
  PortChannel(const PortChannel&) = delete;
  PortChannel& operator=(const PortChannel&) = delete;

  // Makes a new pair: this end, this process's, and `*peer`, the end to
  // hand over. `timeout` (microseconds, above 0) bounds each blocking Send
  // and each Receive of this end.
  status_t Open(bigtime_t timeout, FileDescriptor* peer);
  // Takes `end`, an end received from another process, as this process's
  // end of a channel of `user`: B_BAD_VALUE unless it is a connected Unix
  // sequenced-packet socket whose pair was made by a process of `user`.
  status_t Adopt(FileDescriptor end, uid_t user);

  // Whether this end is open and this process's: a forked child holds its
  // parent's end, whose replies are the parent's, and must not use it.
  bool IsOpen() const;
  // Closes this process's copy of the end; the peer then reads the end of
  // the channel, once no other copy is left.
  void Close();
  int Get() const { return fSocket.Get(); }

  // Sends one message, with the descriptor `memory` (a sealed region, for
  // the reader to keep) when not negative. `timeout`: 0 never waits
  // (B_WOULD_BLOCK), positive waits at most that long for room
  // (B_TIMED_OUT), negative waits as long as Open allows (B_WOULD_BLOCK
  // then). B_BAD_PORT_ID once the peer's end is closed.
  status_t Send(int32 code, const void* buffer, size_t size,
                bigtime_t timeout, int memory = -1);
  // Waits, as long as Open allows, for the next message of the channel's
  // user and takes it whole: B_WOULD_BLOCK when the time is up,
  // B_INTERRUPTED on a signal, B_BAD_PORT_ID once the peer's end is closed.
  status_t Receive(PortMessage* message);
  // Takes the next datagram without waiting: B_OK with `*datagram`
  // (whose kind may be kRejected: drop it), B_WOULD_BLOCK when none
  // waits, B_BAD_PORT_ID once the peer's end is closed or failed.
  status_t ReceiveNow(PortDatagram* datagram);

 private:
  FileDescriptor fSocket;
  pid_t fProcess = 0;
  uid_t fUser = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_CHANNEL_H
