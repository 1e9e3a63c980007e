#include "platform/monitoring/DirectoryReader.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/PathNames.h"
#include "platform/base/Seams.h"
#include "platform/monitoring/InotifyService.h"
#include "platform/monitoring/Path.h"

namespace platform {

namespace {

// Large enough for some hundred names a call; directories of a thousand
// names take a few calls.
constexpr size_t kBufferSize = 32 * 1024;


}  // namespace

DirectoryReader::DirectoryReader() = default;
DirectoryReader::~DirectoryReader() = default;

status_t DirectoryReader::Open(const node_ref& directory) {
  status_t status;
  if (should_fail(Call::kOpendir, &status))
    return status;
  FileDescriptor descriptor;
  status = InotifyService::Default()->OpenDirectory(directory, &descriptor);
  if (status == B_ENTRY_NOT_FOUND) {
    // Not watched: found by its path, which may lead elsewhere by now.
    entry_ref self(directory.device, directory.node, ".");
    BPath path;
    status = path.SetTo(&self);
    if (status != B_OK)
      return status;
    do {
      descriptor.Reset(
          ::open(path.Path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } while (!descriptor.IsValid() && errno == EINTR);
    if (!descriptor.IsValid())
      return status_from_errno(errno);
    struct ::stat st;
    if (::fstat(descriptor.Get(), &st) != 0)
      return status_from_errno(errno);
    if (encode_device(st.st_dev) != directory.device ||
        static_cast<ino_t>(st.st_ino) != directory.node) {
      return B_ENTRY_NOT_FOUND;
    }
  } else if (status != B_OK) {
    return status;
  }
  fDescriptor = std::move(descriptor);
  fDirectory = directory;
  if (!fBuffer)
    fBuffer.reset(new char[kBufferSize]);
  fLength = 0;
  fOffset = 0;
  fEnd = false;
  return B_OK;
}

status_t DirectoryReader::Next(const char** name, full_stat* st) {
  for (;;) {
    if (fOffset >= fLength) {
      if (fEnd || !fDescriptor.IsValid())
        return B_ENTRY_NOT_FOUND;
      status_t status = _Fill();
      if (status != B_OK)
        return status;
      continue;
    }
    struct ::dirent64 record;
    const char* at = fBuffer.get() + fOffset;
    std::memcpy(&record, at, offsetof(struct ::dirent64, d_name));
    fOffset += record.d_reclen;
    const char* found = at + offsetof(struct ::dirent64, d_name);
    full_stat looked;
    if (lstat_at(fDescriptor.Get(), found, &looked) != 0) {
      if (errno == B_ENTRY_NOT_FOUND)
        continue;
      return errno;
    }
    if (!is_dot_or_dotdot(found)) {
      InotifyService::RememberFound(node_ref(device_of(looked), looked.st_ino),
                                    fDirectory, found, looked.st_nlink,
                                    S_ISDIR(looked.st_mode));
    }
    *name = found;
    *st = looked;
    return B_OK;
  }
}

status_t DirectoryReader::_Fill() {
  ssize_t length;
  do {
    length = ::getdents64(fDescriptor.Get(), fBuffer.get(), kBufferSize);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    fEnd = true;
    return status_from_errno(errno);
  }
  fLength = static_cast<size_t>(length);
  fOffset = 0;
  if (length == 0)
    fEnd = true;
  return B_OK;
}

}  // namespace platform
