// A listening Unix stream socket in this user's port namespace, for the
// clients of a protocol that speaks over a stream rather than in port
// messages. Only a peer of this process's effective user is let in.
#ifndef PLATFORM_KERNEL_STREAM_LISTENER_H
#define PLATFORM_KERNEL_STREAM_LISTENER_H

#include <string>
#include <sys/types.h>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class StreamListener {
 public:
  StreamListener() = default;
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  // Listens at the socket file `name` of the port namespace this process
  // selects, made and checked as create_port makes and checks it (mode
  // 0700, owned by the effective user, no symbolic link). A file left at
  // that name is replaced: the caller holds the namespace's server port,
  // so nobody else serves there. B_NAME_TOO_LONG when the path does not fit
  // into a socket address, which clients must be given whole.
  status_t Open(const char* name);

  const std::string& Path() const { return fPath; }
  int Descriptor() const { return fSocket.Get(); }

  // Takes one waiting connection, non-blocking and closed on exec.
  // B_WOULD_BLOCK when none waits; B_PERMISSION_DENIED (and the connection
  // closed) when its peer is of another user; another error of accept.
  status_t Accept(FileDescriptor* connection);

  // Stops listening and removes the socket file, if it is still the one
  // Open made.
  void Close();

 private:
  FileDescriptor fSocket;
  std::string fPath;
  dev_t fDevice = 0;
  ino_t fNode = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_STREAM_LISTENER_H
