#include "platform/kernel/PortChannel.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/base/Errors.h"
#include "platform/kernel/PortDatagram.h"
#include "platform/kernel/PortMessage.h"

namespace platform {

namespace {

// Every packet then carries its sender's credentials, whichever end sends.
status_t pass_credentials(int socket) {
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
    return status_from_errno(errno);
  return B_OK;
}

status_t set_timeout(int socket, int option, bigtime_t timeout) {
  // A zero timeval would wait for ever: the shortest wait is a
  // microsecond, the longest a day (far beyond any client's timeout).
  timeout = std::clamp<bigtime_t>(timeout, 1, bigtime_t(86400) * 1000000);
  timeval limit;
  limit.tv_sec = timeout / 1000000;
  limit.tv_usec = timeout % 1000000;
  if (setsockopt(socket, SOL_SOCKET, option, &limit, sizeof(limit)) != 0)
    return status_from_errno(errno);
  return B_OK;
}

int socket_option(int socket, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  if (getsockopt(socket, SOL_SOCKET, option, &value, &length) != 0)
    return -1;
  return value;
}

}  // namespace

status_t PortChannel::Open(bigtime_t timeout, FileDescriptor* peer) {
  Close();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return status_from_errno(errno);
  FileDescriptor mine(ends[0]);
  FileDescriptor theirs(ends[1]);
  status_t status = pass_credentials(mine.Get());
  if (status == B_OK)
    status = pass_credentials(theirs.Get());
  if (status == B_OK)
    status = set_timeout(mine.Get(), SO_SNDTIMEO, timeout);
  if (status == B_OK)
    status = set_timeout(mine.Get(), SO_RCVTIMEO, timeout);
  if (status != B_OK)
    return status;
  fSocket = std::move(mine);
  fProcess = port_process();
  fUser = geteuid();
  *peer = std::move(theirs);
  return B_OK;
}

status_t PortChannel::Adopt(FileDescriptor end, uid_t user) {
  Close();
  if (!end.IsValid() || socket_option(end.Get(), SO_DOMAIN) != AF_UNIX ||
      socket_option(end.Get(), SO_TYPE) != SOCK_SEQPACKET) {
    return B_BAD_VALUE;
  }
  // The pair's maker, as the kernel recorded it when the pair was made:
  // an end made or connected by another user's process is refused, however
  // it came here.
  ucred maker;
  socklen_t length = sizeof(maker);
  if (getsockopt(end.Get(), SOL_SOCKET, SO_PEERCRED, &maker, &length) != 0 ||
      length != sizeof(maker) || maker.pid <= 0 || maker.uid != user) {
    return B_BAD_VALUE;
  }
  status_t status = pass_credentials(end.Get());
  if (status != B_OK)
    return status;
  fSocket = std::move(end);
  fProcess = port_process();
  fUser = user;
  return B_OK;
}

bool PortChannel::IsOpen() const {
  return fSocket.IsValid() && fProcess == port_process();
}

void PortChannel::Close() {
  fSocket.Reset();
  fProcess = 0;
}

status_t PortChannel::Send(int32 code, const void* buffer, size_t size,
                           bigtime_t timeout, int memory) {
  if (!IsOpen())
    return B_BAD_PORT_ID;
  if (memory >= 0) {
    return send_port_message_with_memory(fSocket.Get(), nullptr, code, buffer,
                                         size, memory, timeout);
  }
  FileDescriptor body;
  return send_port_message(fSocket.Get(), nullptr, code, buffer, size,
                           timeout, &body);
}

status_t PortChannel::ReceiveNow(PortDatagram* datagram) {
  if (!IsOpen())
    return B_BAD_PORT_ID;
  status_t status = datagram->Receive(fSocket.Get(), MSG_DONTWAIT, fUser);
  if (status == B_OK && datagram->GetKind() == PortDatagram::kShutDown)
    return B_BAD_PORT_ID;
  if (status != B_OK && status != B_WOULD_BLOCK && status != B_INTERRUPTED)
    return B_BAD_PORT_ID;
  return status;
}

status_t PortChannel::Receive(PortMessage* message) {
  if (!IsOpen())
    return B_BAD_PORT_ID;
  message->Unset();
  PortDatagram datagram;
  for (;;) {
    status_t status = datagram.Receive(fSocket.Get(), 0, fUser);
    if (status == B_WOULD_BLOCK || status == B_INTERRUPTED)
      return status;
    if (status != B_OK)
      return B_BAD_PORT_ID;
    switch (datagram.GetKind()) {
      case PortDatagram::kShutDown:
        return B_BAD_PORT_ID;
      case PortDatagram::kMessage:
        status = message->Take(datagram);
        // A body shorter than announced is no message; one that cannot
        // be held is dropped with the error, as a port drops it.
        if (status != B_BAD_DATA)
          return status;
        break;
      case PortDatagram::kDeleted:
      case PortDatagram::kRejected:
        break;
    }
  }
}

}  // namespace platform
