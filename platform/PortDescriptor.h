// The owner of one host file descriptor of the ports layer: a socket, a
// namespace directory, a memfd. Closes it in its destructor.
#ifndef PLATFORM_PORT_DESCRIPTOR_H
#define PLATFORM_PORT_DESCRIPTOR_H

#include <unistd.h>

namespace platform {

class PortDescriptor {
 public:
  PortDescriptor() = default;
  explicit PortDescriptor(int fd) : fFd(fd) {}
  ~PortDescriptor() { Reset(); }

  PortDescriptor(PortDescriptor&& other) noexcept : fFd(other.Release()) {}
  PortDescriptor& operator=(PortDescriptor&& other) noexcept {
    if (this != &other)
      Reset(other.Release());
    return *this;
  }
  PortDescriptor(const PortDescriptor&) = delete;
  PortDescriptor& operator=(const PortDescriptor&) = delete;

  int Get() const { return fFd; }
  bool IsValid() const { return fFd >= 0; }

  // The caller owns the returned descriptor.
  int Release() {
    int fd = fFd;
    fFd = -1;
    return fd;
  }

  void Reset(int fd = -1) {
    if (fFd >= 0)
      ::close(fFd);
    fFd = fd;
  }

 private:
  int fFd = -1;
};

}  // namespace platform

#endif  // PLATFORM_PORT_DESCRIPTOR_H
