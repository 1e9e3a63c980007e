#include "platform/kernel/DescriptorReserve.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/base/Errors.h"
#include "platform/base/MutexLock.h"

namespace platform {

DescriptorReserve::DescriptorReserve(size_t count) : fCount(count) {
  Fill();
}

DescriptorReserve& DescriptorReserve::Default() {
  static DescriptorReserve* sDefault = new DescriptorReserve(0);
  return *sDefault;
}

void DescriptorReserve::KeepDefault() {
  DescriptorReserve& reserve = Default();
  {
    MutexLock guard(reserve.fLock);
    reserve.fCount = kDefaultCount;
  }
  reserve.Fill();
}

bool DescriptorReserve::IsExhausted(status_t status) {
  // ENFILE has no name of its own; status_from_errno() is not asked, since
  // it counts every shortage it sees.
  return status == B_NO_MORE_FDS || status == B_POSIX_ERROR_BASE + ENFILE;
}

void DescriptorReserve::Fill() {
  MutexLock guard(fLock);
  while (fHeld.size() < fCount) {
    // O_PATH of the root: no file is kept open, and it always exists.
    FileDescriptor fd(open("/", O_PATH | O_CLOEXEC));
    if (!fd.IsValid())
      return;
    fHeld.push_back(std::move(fd));
  }
}

void DescriptorReserve::Release() {
  std::vector<FileDescriptor> released;
  MutexLock guard(fLock);
  released.swap(fHeld);
}

size_t DescriptorReserve::Count() const {
  MutexLock guard(fLock);
  return fHeld.size();
}

}  // namespace platform
