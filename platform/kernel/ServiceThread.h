// A thread that a platform service or the endpoint above keeps for
// itself, that no caller addresses by a thread_id: a host thread with a
// stack of the size its owner asks, named for ps -T, joined by its owner.
// A std::thread takes the process's default stack (8 MiB of address
// space, most often), which a server under an address-space limit cannot
// spare for a thread that needs a few hundred KiB.
#ifndef PLATFORM_KERNEL_SERVICE_THREAD_H
#define PLATFORM_KERNEL_SERVICE_THREAD_H

#include <pthread.h>

#include <functional>

#include "platform/base/SupportDefs.h"

namespace platform {

class ServiceThread {
 public:
  ServiceThread() = default;
  // Joins a thread still running: its owner must have made it end.
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Runs `body` on a new thread named `name` (cut to 15 bytes) with a
  // stack of `stackSize` bytes. B_NO_MORE_THREADS or B_NO_MEMORY when the
  // host refuses it.
  status_t Start(std::function<void()> body, size_t stackSize,
                 const char* name);
  // Waits for the thread's end; nothing when none was started.
  void Join();
  bool IsStarted() const { return fStarted; }

 private:
  pthread_t fThread{};
  bool fStarted = false;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_SERVICE_THREAD_H
