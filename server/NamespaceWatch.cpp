/*
 * A low-priority thread sleeps on a semaphore that is never released, so a timeout means it is
 * time for a check and deletion means stop. A failed check records its reason, deletes the port
 * and ends the thread. Start() comes first; the destructor joins the thread.
 */
#include "server/NamespaceWatch.h"

#include <new>
#include <utility>

#include "platform/kernel/OS.h"

NamespaceWatch::NamespaceWatch(port_id port,
                               std::function<void()> onCheck)
    : fPort(port), fOnCheck(std::move(onCheck)), fStop(-1), fThread(-1) {}

NamespaceWatch::~NamespaceWatch() {
  // A deleted semaphore ends the thread's wait at once.
  if (fStop >= 0)
    delete_sem(fStop);
  if (fThread >= 0) {
    status_t ignored;
    wait_for_thread(fThread, &ignored);
  }
}

status_t NamespaceWatch::Start() {
  fStop = create_sem(0, "namespace watch");
  if (fStop < 0)
    return fStop;
  thread_id thread = spawn_thread(_Run, "namespace watch", B_LOW_PRIORITY,
                                  this);
  if (thread < 0)
    return thread;
  // Kept before the thread is resumed, so the destructor can join it.
  fThread = thread;
  return resume_thread(thread);
}

status_t NamespaceWatch::Failure(std::string* path) const {
  // Acquire pairs with the release store in _Run: a failure seen here guarantees a fully written
  // fPath. On B_OK, *path stays untouched.
  status_t failure = fFailure.load(std::memory_order_acquire);
  if (failure != B_OK)
    *path = fPath;
  return failure;
}

int32 NamespaceWatch::_Run(void* data) {
  NamespaceWatch* watch = static_cast<NamespaceWatch*>(data);
  while (true) {
    status_t status = acquire_sem_etc(watch->fStop, 1, B_RELATIVE_TIMEOUT,
                                      kCheckInterval);
    if (status == B_INTERRUPTED)
      continue;
    if (status != B_TIMED_OUT)
      return 0;
    std::string path;
    status_t reachable;
    // Short of memory, the check waits for the next turn.
    try {
      reachable = platform::check_port_namespace(watch->fPort, &path);
    } catch (const std::bad_alloc&) {
      reachable = B_OK;
    }
    // B_BAD_PORT_ID: the port is gone already, and with it the service.
    if (reachable == B_BAD_PORT_ID)
      return 0;
    if (reachable != B_OK) {
      // The order matters: path, then status, then port, so whoever the deletion wakes already
      // finds the reason.
      watch->fPath = path;
      watch->fFailure.store(reachable, std::memory_order_release);
      delete_port(watch->fPort);
      return 0;
    }
    if (watch->fOnCheck)
      watch->fOnCheck();
  }
}
