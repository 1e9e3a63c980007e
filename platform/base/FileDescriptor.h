// The owner of one host file descriptor: a socket, a namespace directory, a
// memfd, the inotify instance, a watched directory's O_PATH descriptor.
// Closes it in its destructor.
#ifndef PLATFORM_BASE_FILE_DESCRIPTOR_H
#define PLATFORM_BASE_FILE_DESCRIPTOR_H

#include <unistd.h>

namespace platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fFd(fd) {}
  ~FileDescriptor() { Reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fFd(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other)
      Reset(other.Release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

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

#endif  // PLATFORM_BASE_FILE_DESCRIPTOR_H
