// Reads and writes of connected Unix stream sockets, and the one wait of
// the threads that serve them.
#ifndef PLATFORM_KERNEL_STREAMS_H
#define PLATFORM_KERNEL_STREAMS_H

#include <sys/types.h>

#include <cstddef>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

// The effective user of the process at the other end of `socket`, as the
// kernel recorded it when the connection was made.
status_t stream_peer_user(int socket, uid_t* user);

// Connects a blocking stream socket to the socket file at `path`, and
// checks that its listener is of this process's effective user: a path
// from the environment could lead to anyone's socket. B_PERMISSION_DENIED
// when it is not; B_NAME_TOO_LONG for a path that no socket address holds.
status_t connect_stream(const char* path, FileDescriptor* socket);

// Reads what is there, at most `size` bytes: *read is 0 when the peer
// closed its end. B_WOULD_BLOCK when a non-blocking socket has nothing.
status_t read_stream(int socket, void* buffer, size_t size, size_t* read);

// Writes what fits, at most `size` bytes; never raises SIGPIPE.
// B_WOULD_BLOCK when a non-blocking socket has no room.
status_t write_stream(int socket, const void* buffer, size_t size,
                      size_t* written);

// Takes one connection waiting at `listener`, non-blocking and closed on
// exec. B_WOULD_BLOCK when none waits.
status_t accept_stream(int listener, FileDescriptor* connection);

// Writes all of `size` bytes to a blocking socket.
status_t write_stream_all(int socket, const void* buffer, size_t size);

}  // namespace platform

#endif  // PLATFORM_KERNEL_STREAMS_H
