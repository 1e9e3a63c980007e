// The path under which the host shows the file behind one of this
// process's descriptors (/proc/self/fd/N). The kernel resolves it to that
// very file wherever it is now: opened or watched through it, a renamed
// directory is still found, and an O_PATH descriptor of a symbolic link
// names the link itself; read as a link, a directory's gives its current
// path.
#ifndef PLATFORM_BASE_PROC_FD_PATH_H
#define PLATFORM_BASE_PROC_FD_PATH_H

#include <cstddef>
#include <cstdio>

namespace platform {

class ProcFdPath {
 public:
  explicit ProcFdPath(int fd) {
    int length = std::snprintf(fPath, sizeof(fPath), "/proc/self/fd/%d", fd);
    fLength = length > 0 ? static_cast<size_t>(length) : 0;
  }

  const char* Path() const { return fPath; }
  size_t Length() const { return fLength; }

 private:
  // Room for the prefix, the longest int and the NUL.
  char fPath[32];
  size_t fLength;
};

}  // namespace platform

#endif  // PLATFORM_BASE_PROC_FD_PATH_H
