/*
 * Lists a directory one buffer of names at a time, with a batch reading the records of those
 * names. Open() gets the descriptor and resets the state, Next() walks the current names and calls
 * _Fill() when they run out, and _Fill() reads the next buffer and starts its batch. The names are
 * pointers into the buffer and the batch works on them, so both must stay untouched until
 * _ForgetNames() has ended the batch.
 */
#include "platform/monitoring/DirectoryReader.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <new>

#include "platform/base/HostNode.h"
#include "platform/base/Seams.h"
#include "platform/monitoring/InotifyService.h"
#include "platform/monitoring/Path.h"

namespace platform {

namespace {

// Large enough for some hundred names a call; directories of a thousand
// names take a few calls.
constexpr size_t kBufferSize = 32 * 1024;
// The most names a buffer holds: a record takes at least 24 bytes.
constexpr size_t kMostNames = kBufferSize / 24;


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
    status = stat_if_node(descriptor.Get(), directory);
  }
  if (status != B_OK)
    return status;
  fDescriptor = std::move(descriptor);
  if (!fBuffer) {
    fBuffer.reset(new (std::nothrow) char[kBufferSize]);
    if (!fBuffer)
      return B_NO_MEMORY;
    // Room for 32768 / 24 = 1365 names is taken up front, so that _Fill() can add names without
    // allocating. If this fails the buffer goes too, and a later Open() tries both again.
    try {
      fNames.reserve(kMostNames);
    } catch (const std::bad_alloc&) {
      fBuffer.reset();
      return B_NO_MEMORY;
    }
  }
  _ForgetNames();
  fEnd = false;
  return B_OK;
}

status_t DirectoryReader::Next(const char** name, full_stat* st) {
  for (;;) {
    if (fNextName >= fNames.size()) {
      if (fEnd || !fDescriptor.IsValid())
        return B_ENTRY_NOT_FOUND;
      status_t status = _Fill();
      if (status != B_OK)
        return status;
      continue;
    }
    // Moved on before the look-up, so a name whose record fails is not tried again.
    const size_t index = fNextName++;
    const char* found = fNames[index];
    full_stat looked;
    if (fRecords.Take(index, &looked) != 0) {
      if (errno == B_ENTRY_NOT_FOUND)
        continue;
      return errno;
    }
    *name = found;
    *st = looked;
    return B_OK;
  }
}

status_t DirectoryReader::_Fill() {
  _ForgetNames();
  ssize_t length;
  do {
    length = ::getdents64(fDescriptor.Get(), fBuffer.get(), kBufferSize);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    // The next call then reports the end instead of repeating the failed read.
    fEnd = true;
    return status_from_errno(errno);
  }
  if (length == 0) {
    fEnd = true;
    return B_OK;
  }
  for (size_t offset = 0; offset < static_cast<size_t>(length);) {
    struct ::dirent64 record;
    const char* at = fBuffer.get() + offset;
    // Only the fixed part is copied, since a record may be shorter than the whole struct; the name
    // stays in the buffer.
    std::memcpy(&record, at, offsetof(struct ::dirent64, d_name));
    offset += record.d_reclen;
    fNames.push_back(at + offsetof(struct ::dirent64, d_name));
  }
  if (!fRecords.Begin(fDescriptor.Get(), fNames.data(), fNames.size())) {
    // No batch runs for these names, so Next() must not hand them out.
    fNames.clear();
    fEnd = true;
    return B_NO_MEMORY;
  }
  return B_OK;
}

// The batch reads names of the buffer: it ends before the buffer is
// written again.
void DirectoryReader::_ForgetNames() {
  fRecords.End();
  fNames.clear();
  fNextName = 0;
}

}  // namespace platform
