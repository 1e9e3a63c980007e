/*
 * Wraps the Unix stream socket calls so that their results come back as a status_t and their
 * values through out parameters. The connect, recv, send and accept4 calls run inside
 * without_interruptions(), which hides EINTR; the last three then pass their result to
 * status_of(), so a caller's out parameter is written only on B_OK. connect_stream() asks
 * stream_peer_user() who listens before it hands its descriptor over, and write_stream_all()
 * repeats write_stream() until nothing is left.
 */
#include "platform/kernel/Streams.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "platform/base/Errors.h"

namespace platform {

namespace {

// Calls `call` again while a signal interrupts it.
template <typename Call>
auto without_interruptions(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// The status of a call that gave `result`, a count or a descriptor; on
// B_OK, `*value` holds it.
template <typename Value>
status_t status_of(Value result, Value* value) {
  // errno is still the one the socket call left, so nothing that may change it can come between
  // that call and this test.
  if (result < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return B_WOULD_BLOCK;
    return status_from_errno(errno);
  }
  *value = result;
  return B_OK;
}

}  // namespace

status_t stream_peer_user(int socket, uid_t* user) {
  struct ucred credentials = {};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) !=
      0) {
    return status_from_errno(errno);
  }
  *user = credentials.uid;
  return B_OK;
}

status_t connect_stream(const char* path, FileDescriptor* socket) {
  sockaddr_un address = {};
  size_t length = strlen(path);
  // On Linux sun_path has 108 bytes: a path of 107 characters fits with its terminator, one of 108
  // is refused. An empty path gets the same status.
  if (length == 0 || length >= sizeof(address.sun_path))
    return B_NAME_TOO_LONG;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, length + 1);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid())
    return status_from_errno(errno);
  int result = without_interruptions([&] {
    // The length covers the family, the path and its terminator, not the whole struct: "/tmp/s"
    // gives 2 + 6 + 1 = 9.
    return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address),
                     socklen_t(offsetof(sockaddr_un, sun_path) + length + 1));
  });
  if (result != 0)
    return status_from_errno(errno);
  uid_t user;
  // The descriptor stays in the local until the user check has passed, so *socket is unchanged on
  // failure.
  status_t error = stream_peer_user(fd.Get(), &user);
  if (error != B_OK)
    return error;
  if (user != ::geteuid())
    return B_PERMISSION_DENIED;
  *socket = std::move(fd);
  return B_OK;
}

status_t read_stream(int socket, void* buffer, size_t size, size_t* read) {
  ssize_t result = without_interruptions(
      [&] { return ::recv(socket, buffer, size, 0); });
  // The signed count keeps the cast to size_t behind the error test; a cast -1 would look like a
  // huge count.
  ssize_t count = 0;
  status_t error = status_of(result, &count);
  if (error == B_OK)
    *read = size_t(count);
  return error;
}

status_t write_stream(int socket, const void* buffer, size_t size,
                      size_t* written) {
  ssize_t result = without_interruptions(
      [&] { return ::send(socket, buffer, size, MSG_NOSIGNAL); });
  ssize_t count = 0;
  status_t error = status_of(result, &count);
  if (error == B_OK)
    *written = size_t(count);
  return error;
}

status_t accept_stream(int listener, FileDescriptor* connection) {
  int fd = without_interruptions([&] {
    // accept4() does not take these flags over from the listener, and setting them in the call
    // leaves no moment in which another thread's fork and exec could inherit the descriptor.
    return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  int accepted = -1;
  status_t error = status_of(fd, &accepted);
  if (error == B_OK)
    connection->Reset(accepted);
  return error;
}

status_t write_stream_all(int socket, const void* buffer, size_t size) {
  const char* at = static_cast<const char*>(buffer);
  while (size > 0) {
    // A send may take only part: with 10 bytes left and 4 written, `at` moves on by 4 and 6
    // remain. On an error the caller does not learn how much went out before it.
    size_t written;
    status_t error = write_stream(socket, at, size, &written);
    if (error != B_OK)
      return error;
    at += written;
    size -= written;
  }
  return B_OK;
}

}  // namespace platform
