// The owner of one directory stream opened with platform::opendir: closes
// it in its destructor, on every way out.
#ifndef PLATFORM_BASE_DIRECTORY_STREAM_H
#define PLATFORM_BASE_DIRECTORY_STREAM_H

#include "platform/base/FileSystem.h"

namespace platform {

class DirectoryStream {
 public:
  // Takes `dir`, which may be nullptr (a failed open).
  explicit DirectoryStream(DIR* dir) : fDir(dir) {}
  ~DirectoryStream() {
    if (fDir != nullptr)
      closedir(fDir);
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  DIR* Get() const { return fDir; }

 private:
  DIR* fDir;
};

}  // namespace platform

#endif  // PLATFORM_BASE_DIRECTORY_STREAM_H
