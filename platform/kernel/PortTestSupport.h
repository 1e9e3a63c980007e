// Test support for the datagram layer of ports: a datagram sent by hand,
// as a client in another language, or a hostile one, would send it.
#ifndef PLATFORM_KERNEL_PORT_TEST_SUPPORT_H
#define PLATFORM_KERNEL_PORT_TEST_SUPPORT_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace platform {

// Sends `size` bytes of `data` as one datagram on `socket`: to the socket
// file at `path`, or to the socket's peer when `path` is empty; with
// descriptor `fd` attached when it is not negative. The result of sendmsg.
inline ssize_t send_raw(int socket, const std::string& path,
                        const void* data, size_t size, int fd = -1) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!path.empty())
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  if (!path.empty()) {
    message.msg_name = &address;
    message.msg_namelen = sizeof(address);
  }
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  }
  return sendmsg(socket, &message, MSG_NOSIGNAL);
}

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_TEST_SUPPORT_H
