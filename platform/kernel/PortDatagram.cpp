#include "platform/kernel/PortDatagram.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <utility>
#include <vector>

#include "platform/kernel/OS.h"

namespace platform {

namespace {

// Descriptors beyond this many in one datagram are dropped by the kernel
// (MSG_CTRUNC); such a datagram is rejected anyway.
constexpr size_t kMaxReceivedFds = 4;

// Large enough for the largest well-formed inline datagram, so that a
// longer one shows up as truncated.
std::vector<char>& receive_buffer() {
  thread_local std::vector<char> buffer(sizeof(PortHeader) + kPortInlineLimit);
  return buffer;
}

timespec to_timespec(bigtime_t microseconds) {
  timespec result;
  result.tv_sec = microseconds / 1000000;
  result.tv_nsec = (microseconds % 1000000) * 1000;
  return result;
}

// The bodies of a thread that sends large messages in a row (see
// prepare_port_body): a memfd whose pages are already allocated, for its
// next body, and the last body it sent, held so that the pages go when this
// thread sends its next one, not when the reader closes its descriptor.
// Kept per process: a forked child finds the parent's and leaves them.
struct PreparedBodies {
  pid_t process = 0;
  FileDescriptor spare;
  size_t spareSize = 0;
  FileDescriptor sent;
};

PreparedBodies& prepared_bodies() {
  thread_local PreparedBodies bodies;
  if (bodies.process != 0 && bodies.process != port_process()) {
    // The descriptors are the parent's too: writing the spare would change
    // a body the parent is about to send.
    bodies.spare.Release();
    bodies.sent.Release();
    bodies.spareSize = 0;
    bodies.process = 0;
  }
  return bodies;
}

FileDescriptor new_body_memfd() {
  return FileDescriptor(
      memfd_create("ostrevel-port", MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

// The body goes into a memfd that is sealed against every change before it
// is sent, so the reader sees exactly what was written, however late it
// reads and whatever the writer does afterwards. A prepared spare is used
// when there is one; its file is cut to the body's size.
status_t make_body_memfd(const void* buffer, size_t size,
                         FileDescriptor* body) {
  PreparedBodies& prepared = prepared_bodies();
  FileDescriptor fd = std::move(prepared.spare);
  const size_t capacity = std::exchange(prepared.spareSize, 0);
  if (!fd.IsValid())
    fd = new_body_memfd();
  if (!fd.IsValid())
    return status_from_errno(errno);
  const char* bytes = static_cast<const char*>(buffer);
  size_t written = 0;
  while (written < size) {
    ssize_t result = pwrite(fd.Get(), bytes + written, size - written,
                            static_cast<off_t>(written));
    if (result < 0) {
      if (errno == EINTR)
        continue;
      return status_from_errno(errno);
    }
    written += static_cast<size_t>(result);
  }
  if (capacity > size && ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
    return status_from_errno(errno);
  if (fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW |
                                       F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return status_from_errno(errno);
  }
  *body = std::move(fd);
  return B_OK;
}

// Sends one datagram of `header`, then `size` bytes of `body`, then the
// descriptor `fd` when it is not negative.
status_t send_datagram(int socket, const PortAddress* to,
                       const PortHeader& header, const void* body,
                       size_t size, int fd, bigtime_t timeout) {
  iovec parts[2];
  parts[0].iov_base = const_cast<PortHeader*>(&header);
  parts[0].iov_len = sizeof(header);
  parts[1].iov_base = const_cast<void*>(body);
  parts[1].iov_len = size;

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  if (to != nullptr) {
    message.msg_name = const_cast<sockaddr_un*>(&to->address);
    message.msg_namelen = to->length;
  }
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;
  if (fd >= 0) {
    memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  }

  bigtime_t deadline = timeout > 0 ? system_time() + timeout : 0;
  for (;;) {
    int flags = MSG_NOSIGNAL;
    if (timeout == 0) {
      flags |= MSG_DONTWAIT;
    } else if (timeout > 0) {
      // A full port makes sendmsg wait; SO_SNDTIMEO bounds that wait.
      bigtime_t remaining = deadline - system_time();
      if (remaining <= 0)
        return B_TIMED_OUT;
      timeval limit;
      limit.tv_sec = remaining / 1000000;
      limit.tv_usec = remaining % 1000000;
      if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit,
                     sizeof(limit)) != 0) {
        return status_from_errno(errno);
      }
    }
    if (sendmsg(socket, &message, flags) >= 0)
      return B_OK;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        // The kernel counts SO_SNDTIMEO in ticks and may wake a little
        // early; the wait goes on until the deadline has really passed.
        if (timeout > 0 && deadline - system_time() > 0)
          continue;
        return timeout > 0 ? B_TIMED_OUT : B_WOULD_BLOCK;
      case ENOENT:
      case ECONNREFUSED:
      case ECONNRESET:
      case ENOTCONN:
      case EPIPE:
        return B_BAD_PORT_ID;
      default:
        return status_from_errno(errno);
    }
  }
}

// 0 until the first call in this process; a forked child starts again.
std::atomic<pid_t> sProcess{0};

void forget_process() {
  sProcess.store(0, std::memory_order_relaxed);
}

}  // namespace

pid_t port_process() {
  static const bool sWatchingForks = pthread_atfork(nullptr, nullptr,
                                                    forget_process) == 0;
  pid_t pid = sProcess.load(std::memory_order_relaxed);
  if (pid == 0 || !sWatchingForks) {
    pid = getpid();
    sProcess.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

status_t send_port_message(int socket, const PortAddress* to, int32 code,
                           const void* buffer, size_t size,
                           bigtime_t timeout, FileDescriptor* body) {
  PortHeader header{code, 0, size};
  if (size <= kPortInlineLimit && !body->IsValid()) {
    status_t status = send_datagram(socket, to, header, buffer, size, -1,
                                    timeout);
    // A host whose socket buffers are smaller than the inline limit takes
    // the body through a memfd instead.
    if (status != status_from_errno(EMSGSIZE))
      return status;
  }
  if (!body->IsValid()) {
    status_t status = make_body_memfd(buffer, size, body);
    if (status != B_OK)
      return status;
  }
  header.flags = kPortBodyInMemfd;
  status_t status = send_datagram(socket, to, header, nullptr, 0,
                                  body->Get(), timeout);
  PreparedBodies& prepared = prepared_bodies();
  if (status == B_OK && prepared.process != 0) {
    // The body sent before this one, read by now, goes here.
    prepared.sent = std::move(*body);
  }
  return status;
}

void prepare_port_body(size_t size) {
  PreparedBodies& prepared = prepared_bodies();
  if (size == 0) {
    prepared.spare.Reset();
    prepared.spareSize = 0;
    prepared.sent.Reset();
    prepared.process = 0;
    return;
  }
  prepared.process = port_process();
  if (size <= kPortInlineLimit ||
      (prepared.spare.IsValid() && prepared.spareSize >= size)) {
    return;
  }
  FileDescriptor fd = new_body_memfd();
  // Without the spare the next body is made as any other.
  if (!fd.IsValid() ||
      fallocate(fd.Get(), 0, 0, static_cast<off_t>(size)) != 0) {
    return;
  }
  prepared.spare = std::move(fd);
  prepared.spareSize = size;
}

status_t send_port_message_with_memory(int socket, const PortAddress* to,
                                       int32 code, const void* buffer,
                                       size_t size, int memory,
                                       bigtime_t timeout) {
  if (size > kPortInlineLimit || memory < 0)
    return B_BAD_VALUE;
  PortHeader header{code, kPortAttachedMemory, size};
  return send_datagram(socket, to, header, buffer, size, memory, timeout);
}

void send_port_deleted_notice(int socket) {
  PortHeader header{0, kPortDeletedNotice, 0};
  send_datagram(socket, nullptr, header, nullptr, 0, -1, 0);
}

status_t wait_for_port_datagram(int socket, bigtime_t timeout) {
  pollfd entry{socket, POLLIN, 0};
  timespec limit = to_timespec(timeout);
  int result = ppoll(&entry, 1, &limit, nullptr);
  if (result > 0)
    return B_OK;
  if (result == 0)
    return B_TIMED_OUT;
  return status_from_errno(errno);
}

status_t PortDatagram::Receive(int socket, int flags, uid_t owner) {
  fKind = kRejected;
  fHeader = PortHeader{};
  fInlineBody = nullptr;
  fBody.Reset();
  fAttached = false;
  fExtraFds = 0;
  fSender = 0;

  // A peek needs the header only: MSG_TRUNC gives the whole length.
  alignas(PortHeader) char header[sizeof(PortHeader)];
  char* bytes = header;
  size_t room = sizeof(header);
  if ((flags & MSG_PEEK) == 0) {
    std::vector<char>& buffer = receive_buffer();
    bytes = buffer.data();
    room = buffer.size();
  }
  iovec whole{bytes, room};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) +
                                CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
  msghdr message{};
  message.msg_iov = &whole;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // MSG_TRUNC: the result is the datagram's real length.
  ssize_t length = recvmsg(socket, &message,
                           flags | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  if (length < 0)
    return status_from_errno(errno);

  // Every descriptor that came along is owned before anything is decided,
  // so that none leaks, whatever the datagram turns out to be.
  bool credited = false;
  bool ours = false;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET)
      continue;
    if (part->cmsg_type == SCM_CREDENTIALS &&
        part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      // The kernel fills these in from the sender's credentials; only a
      // privileged sender can claim another user.
      ucred sender;
      memcpy(&sender, CMSG_DATA(part), sizeof(sender));
      credited = true;
      ours = sender.uid == owner;
      fSender = sender.pid;
    } else if (part->cmsg_type == SCM_RIGHTS) {
      size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int fd;
        memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
        if (!fBody.IsValid()) {
          fBody.Reset(fd);
        } else {
          close(fd);
          fExtraFds++;
        }
      }
    }
  }

  if (!credited && length == 0)
    fKind = kShutDown;
  else if (!ours)
    fKind = kRejected;
  else
    fKind = _Classify(bytes, length, message.msg_flags);
  if (fKind != kMessage)
    fBody.Reset();
  if (bytes == header)
    fInlineBody = nullptr;
  return B_OK;
}

PortDatagram::Kind PortDatagram::_Classify(const char* bytes, ssize_t length,
                                           int messageFlags) {
  if ((messageFlags & MSG_CTRUNC) != 0 || fExtraFds > 0 ||
      length < static_cast<ssize_t>(sizeof(PortHeader))) {
    return kRejected;
  }
  memcpy(&fHeader, bytes, sizeof(fHeader));
  size_t extra = static_cast<size_t>(length) - sizeof(PortHeader);
  switch (fHeader.flags) {
    case 0:
      if (fBody.IsValid() || fHeader.size != extra ||
          fHeader.size > kPortInlineLimit) {
        return kRejected;
      }
      fInlineBody = bytes + sizeof(PortHeader);
      return kMessage;
    case kPortBodyInMemfd: {
      if (!fBody.IsValid() || extra != 0)
        return kRejected;
      struct ::stat info;
      if (fstat(fBody.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
          static_cast<uint64>(info.st_size) < fHeader.size) {
        return kRejected;
      }
      return kMessage;
    }
    case kPortAttachedMemory:
      if (!fBody.IsValid() || fHeader.size != extra ||
          fHeader.size > kPortInlineLimit) {
        return kRejected;
      }
      fInlineBody = bytes + sizeof(PortHeader);
      fAttached = true;
      return kMessage;
    case kPortDeletedNotice:
      if (fBody.IsValid() || extra != 0 || fHeader.size != 0)
        return kRejected;
      return kDeleted;
    default:
      return kRejected;
  }
}

FileDescriptor PortDatagram::TakeAttachedMemory() {
  if (!fAttached)
    return FileDescriptor();
  fAttached = false;
  return std::move(fBody);
}

ssize_t PortDatagram::CopyBody(void* buffer, size_t bufferSize) const {
  size_t count = static_cast<size_t>(
      std::min<uint64>(fHeader.size, static_cast<uint64>(bufferSize)));
  if (count == 0)
    return 0;
  if (fInlineBody == nullptr && !fBody.IsValid())
    return B_BAD_VALUE;
  if (fInlineBody != nullptr) {
    memcpy(buffer, fInlineBody, count);
    return static_cast<ssize_t>(count);
  }
  char* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t result = pread(fBody.Get(), bytes + done, count - done,
                           static_cast<off_t>(done));
    if (result < 0 && errno == EINTR)
      continue;
    // The sender chose the descriptor: one that cannot be read (write-only,
    // O_PATH, O_DIRECT, a file system's write-only attribute) is its
    // message's fault, never the port's.
    if (result <= 0)
      return B_BAD_DATA;
    done += static_cast<size_t>(result);
  }
  return static_cast<ssize_t>(count);
}

}  // namespace platform
