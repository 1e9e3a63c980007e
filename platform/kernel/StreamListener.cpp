/*
 * Binds a stream socket to a file in the port directory, hands out its connections and removes the
 * file at the end. Open fills the members only after its last step has succeeded, so a failed Open
 * leaves the object closed. Close, which Open and the destructor also call, compares the stored
 * device and inode with the file now at the path.
 */
#include "platform/kernel/StreamListener.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "platform/base/Errors.h"
#include "platform/kernel/PortDirectory.h"
#include "platform/kernel/Streams.h"

namespace platform {

StreamListener::~StreamListener() {
  Close();
}

status_t StreamListener::Open(const char* name) {
  Close();
  PortDirectory directory;
  status_t error = directory.Open(PortDirectory::CurrentPath(), true);
  if (error != B_OK)
    return error;
  std::string path = directory.Path() + "/" + name;
  sockaddr_un address = {};
  // On Linux sun_path has 108 bytes and must also hold the closing NUL, so the longest path that
  // passes has 107 characters.
  if (path[0] != '/' || path.size() >= sizeof(address.sun_path))
    return B_NAME_TOO_LONG;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);

  FileDescriptor socket(
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.IsValid())
    return status_from_errno(errno);
  // A file of a server that ended: the directory is ours alone, and the
  // caller owns the namespace.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return status_from_errno(errno);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address),
             socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1)) !=
      0) {
    return status_from_errno(errno);
  }
  struct ::stat info;
  // The identity is read through the path because fstat on the descriptor would describe the
  // socket object, not the file that bind made.
  if (::lstat(path.c_str(), &info) != 0 ||
      ::listen(socket.Get(), SOMAXCONN) != 0) {
    error = status_from_errno(errno);
    ::unlink(path.c_str());
    return error;
  }
  fSocket = std::move(socket);
  fPath = std::move(path);
  fDevice = info.st_dev;
  fNode = info.st_ino;
  return B_OK;
}

status_t StreamListener::Accept(FileDescriptor* connection) {
  FileDescriptor accepted;
  status_t error = accept_stream(fSocket.Get(), &accepted);
  if (error != B_OK)
    return error;
  uid_t user;
  error = stream_peer_user(accepted.Get(), &user);
  if (error != B_OK)
    return error;
  // An early return closes the connection through `accepted` and leaves the caller's descriptor
  // untouched.
  if (user != ::geteuid())
    return B_PERMISSION_DENIED;
  *connection = std::move(accepted);
  return B_OK;
}

void StreamListener::Close() {
  if (!fSocket.IsValid())
    return;
  struct ::stat info;
  // Another server of the namespace may have taken the name over since.
  if (::lstat(fPath.c_str(), &info) == 0 && info.st_dev == fDevice &&
      info.st_ino == fNode) {
    ::unlink(fPath.c_str());
  }
  fSocket.Reset();
  fPath.clear();
}

}  // namespace platform
