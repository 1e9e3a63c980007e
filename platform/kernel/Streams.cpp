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
  if (length == 0 || length >= sizeof(address.sun_path))
    return B_NAME_TOO_LONG;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, length + 1);
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid())
    return status_from_errno(errno);
  int result;
  do {
    result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + length + 1));
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return status_from_errno(errno);
  uid_t user;
  status_t error = stream_peer_user(fd.Get(), &user);
  if (error != B_OK)
    return error;
  if (user != ::geteuid())
    return B_PERMISSION_DENIED;
  *socket = std::move(fd);
  return B_OK;
}

status_t read_stream(int socket, void* buffer, size_t size, size_t* read) {
  ssize_t result;
  do {
    result = ::recv(socket, buffer, size, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return B_WOULD_BLOCK;
    return status_from_errno(errno);
  }
  *read = size_t(result);
  return B_OK;
}

status_t write_stream(int socket, const void* buffer, size_t size,
                      size_t* written) {
  ssize_t result;
  do {
    result = ::send(socket, buffer, size, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return B_WOULD_BLOCK;
    return status_from_errno(errno);
  }
  *written = size_t(result);
  return B_OK;
}

status_t write_stream_all(int socket, const void* buffer, size_t size) {
  const char* at = static_cast<const char*>(buffer);
  while (size > 0) {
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
