// A handle of another process that tells, without a signal or a wait,
// whether it has ended: a pidfd. Unlike a pid it names one process for
// good: a pid reused later does not make it name the new one.
#ifndef PLATFORM_KERNEL_PROCESS_HANDLE_H
#define PLATFORM_KERNEL_PROCESS_HANDLE_H

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class ProcessHandle {
 public:
  ProcessHandle() = default;

  // A handle of the process `pid` names now. It is that of a process the
  // caller means only when the caller knows the process lived after this
  // call (it answered a request sent after it, say): a pid freed and
  // reused before would give the handle of another.
  static status_t Open(int32 pid, ProcessHandle* handle);

  bool IsValid() const { return fHandle.IsValid(); }
  // Whether the process has ended (zombie or reaped): one poll that waits
  // for nothing. False when it cannot tell, or with no handle.
  bool HasEnded() const;
  // Readable once the process has ended, for a readiness probe.
  int Get() const { return fHandle.Get(); }

 private:
  FileDescriptor fHandle;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_PROCESS_HANDLE_H
