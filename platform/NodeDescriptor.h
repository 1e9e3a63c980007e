// The owner of one host file descriptor of the node-monitoring layer: the
// inotify instance, or the O_PATH descriptor that pins a watched node.
// Closes it in its destructor.
#ifndef PLATFORM_NODE_DESCRIPTOR_H
#define PLATFORM_NODE_DESCRIPTOR_H

#include <unistd.h>

namespace platform {

class NodeDescriptor {
 public:
  NodeDescriptor() = default;
  explicit NodeDescriptor(int fd) : fFd(fd) {}
  ~NodeDescriptor() { Reset(); }

  NodeDescriptor(NodeDescriptor&& other) noexcept : fFd(other.fFd) {
    other.fFd = -1;
  }
  NodeDescriptor& operator=(NodeDescriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.fFd);
      other.fFd = -1;
    }
    return *this;
  }
  NodeDescriptor(const NodeDescriptor&) = delete;
  NodeDescriptor& operator=(const NodeDescriptor&) = delete;

  int Get() const { return fFd; }
  bool IsValid() const { return fFd >= 0; }

  void Reset(int fd = -1) {
    if (fFd >= 0)
      ::close(fFd);
    fFd = fd;
  }

 private:
  int fFd = -1;
};

}  // namespace platform

#endif  // PLATFORM_NODE_DESCRIPTOR_H
