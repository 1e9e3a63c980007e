// Watches the namespace directory of the request port from a thread of its
// own, so that the request thread can wait for requests without a timeout.
// A directory that was removed, replaced or opened to others leaves the
// server where no client can find it; the watch then deletes the port,
// which ends the request thread's wait, and keeps the reason for it.
#ifndef SERVER_NAMESPACE_WATCH_H
#define SERVER_NAMESPACE_WATCH_H

#include <atomic>
#include <functional>
#include <string>

#include "platform/base/SupportDefs.h"

class NamespaceWatch {
 public:
  // How often the directory is checked (microseconds).
  static const bigtime_t kCheckInterval = 1000000;

  // `port` is a port of this process. `onCheck`, when given, runs on the
  // watch's thread after each check that found the directory reachable:
  // a sign, once a check interval, that the server still runs.
  explicit NamespaceWatch(port_id port,
                          std::function<void()> onCheck = nullptr);
  // Stops the thread and waits for it.
  ~NamespaceWatch();
  NamespaceWatch(const NamespaceWatch&) = delete;
  NamespaceWatch& operator=(const NamespaceWatch&) = delete;

  status_t Start();

  // B_OK while the directory could be reached at every check; else the
  // status of the check that failed, with the directory's path in *path.
  status_t Failure(std::string* path) const;

 private:
  static int32 _Run(void* data);

  const port_id fPort;
  const std::function<void()> fOnCheck;
  sem_id fStop;
  thread_id fThread;
  // Written once by the thread before fFailure, read after it.
  std::string fPath;
  std::atomic<status_t> fFailure{B_OK};
};

#endif  // SERVER_NAMESPACE_WATCH_H
