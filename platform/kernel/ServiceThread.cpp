/*
 * Runs a caller's function on one pthread per object: Start passes the body and the name to run in
 * a heap block whose ownership crosses to the new thread, and fStarted records that a join is
 * still owed.
 */
#include "platform/kernel/ServiceThread.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/kernel/OS.h"

namespace platform {

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* run(void* data) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(data));
  name_own_thread(start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

ServiceThread::~ServiceThread() {
  Join();
}

status_t ServiceThread::Start(std::function<void()> body, size_t stackSize,
                              const char* name) {
  if (fStarted)
    return B_BAD_VALUE;
  std::unique_ptr<ThreadStart> start(
      new (std::nothrow) ThreadStart{std::move(body), name});
  if (!start)
    return B_NO_MEMORY;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return B_NO_MEMORY;
  int error = pthread_attr_setstacksize(&attributes, stackSize);
  if (error == 0)
    error = pthread_create(&fThread, &attributes, run, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0)
    return error == EAGAIN ? B_NO_MORE_THREADS : B_NO_MEMORY;
  // Once pthread_create succeeds, run owns the block and may already have freed it, so this side
  // only lets go. On the failures above, the unique_ptr still frees it.
  start.release();
  fStarted = true;
  return B_OK;
}

void ServiceThread::Join() {
  if (!fStarted)
    return;
  pthread_join(fThread, nullptr);
  fStarted = false;
}

}  // namespace platform
