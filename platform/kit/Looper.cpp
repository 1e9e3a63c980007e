#include "platform/kit/Looper.h"

#include <new>

#include "platform/base/MutexLock.h"

namespace {

// Replaces a capacity of 0 or less: 0 gives 200, while 5 stays 5.
constexpr int32 kDefaultCapacity = 200;

std::atomic<platform::LooperDestroyedHook> sLooperDestroyedHook{nullptr};

}  // namespace

void platform::set_looper_destroyed_hook(LooperDestroyedHook hook) {
  sLooperDestroyedHook.store(hook);
}

BLooper::BLooper(const char* name, int32 priority, int32 portCapacity)
    : BHandler(name),
      fLock(name),
      fPriority(priority),
      fCapacity(portCapacity > 0 ? portCapacity : kDefaultCapacity),
      fCurrentMessage(nullptr),
      fThread(-1),
      fRunning(false),
      fQuitting(false),
      fDeleteOnLoopEnd(false) {
  fLooper = this;
}

BLooper::~BLooper() {
  // A poster waiting for room (a looper deleted without Quit()) wakes and
  // fails, so the hook's wait for a post under way ends.
  {
    platform::MutexLock guard(fQueueLock);
    fQuitting = true;
    fQueueChanged.notify_all();
  }
  if (platform::LooperDestroyedHook hook = sLooperDestroyedHook.load())
    hook(this);
  for (BMessage* message : fQueue)
    delete message;
}

thread_id BLooper::Run() {
  platform::MutexLock guard(fQueueLock);
  if (fRunning || fQuitting)
    return B_BAD_THREAD_STATE;
  thread_id thread = spawn_thread(_ThreadEntry, Name(), fPriority, this);
  if (thread < 0)
    return thread;
  fThread = thread;
  fRunning = true;
  resume_thread(thread);
  return thread;
}

// Lets go of every hold of the looper's lock, whoever took it: past the
// thread-safety analysis.
void BLooper::Quit() NO_THREAD_SAFETY_ANALYSIS {
  thread_id self = find_thread(nullptr);
  bool running;
  {
    platform::MutexLock guard(fQueueLock);
    running = fRunning;
    if (running && fThread == self) {
      // The loop deletes the object when it ends, unless a quit from
      // outside came first and waits to delete it itself.
      if (!fQuitting)
        fDeleteOnLoopEnd = true;
      fQuitting = true;
      fQueueChanged.notify_all();
      return;
    }
    // A quit from outside takes the deletion over, also from a loop that
    // its own thread had already told to quit.
    fQuitting = true;
    fDeleteOnLoopEnd = false;
    fQueueChanged.notify_all();
  }
  while (fLock.IsLocked())
    fLock.Unlock();
  if (running)
    wait_for_thread(fThread, nullptr);
  delete this;
}

bool BLooper::QuitRequested() {
  return true;
}

// A message that cannot be had is not posted: B_NO_MEMORY.
status_t BLooper::PostMessage(uint32 what) {
  try {
    return PostOwnedMessage(new BMessage(what));
  } catch (const std::bad_alloc&) {
    return B_NO_MEMORY;
  }
}

status_t BLooper::PostMessage(BMessage* message) {
  if (message == nullptr)
    return B_BAD_VALUE;
  try {
    return PostOwnedMessage(new BMessage(*message));
  } catch (const std::bad_alloc&) {
    return B_NO_MEMORY;
  }
}

status_t BLooper::PostOwnedMessage(BMessage* message) {
  if (message == nullptr)
    return B_BAD_VALUE;
  thread_id self = find_thread(nullptr);
  platform::MutexLock guard(fQueueLock);
  if (!(fRunning && fThread == self)) {
    guard.Wait(fQueueChanged, [&]() REQUIRES(fQueueLock) {
      return fQuitting || static_cast<int32>(fQueue.size()) < fCapacity;
    });
  }
  if (fQuitting) {
    guard.Unlock();
    delete message;
    return B_BAD_PORT_ID;
  }
  try {
    fQueue.push_back(message);
  } catch (const std::bad_alloc&) {
    guard.Unlock();
    delete message;
    return B_NO_MEMORY;
  }
  fQueueChanged.notify_all();
  return B_OK;
}

void BLooper::DispatchMessage(BMessage* message, BHandler* handler) {
  if (handler == nullptr)
    handler = this;
  if (message->what == B_QUIT_REQUESTED && handler == this) {
    if (QuitRequested())
      Quit();
    return;
  }
  handler->MessageReceived(message);
}

BMessage* BLooper::DetachCurrentMessage() {
  BMessage* message = fCurrentMessage;
  fCurrentMessage = nullptr;
  return message;
}

// The looper's lock is handed to the caller, and Quit() may let go of it:
// past the thread-safety analysis, which sees the looper as no lock.
bool BLooper::Lock() NO_THREAD_SAFETY_ANALYSIS {
  return fLock.Lock();
}

void BLooper::Unlock() NO_THREAD_SAFETY_ANALYSIS {
  fLock.Unlock();
}

bool BLooper::IsLocked() const {
  return fLock.IsLocked();
}

void BLooper::_Loop() {
  thread_id self = find_thread(nullptr);
  {
    platform::MutexLock guard(fQueueLock);
    fThread = self;
    fRunning = true;
  }
  while (BMessage* message = _WaitForMessage()) {
    fLock.Lock();
    fCurrentMessage = message;
    DispatchMessage(message, this);
    BMessage* left = fCurrentMessage;
    fCurrentMessage = nullptr;
    fLock.Unlock();
    delete left;
  }
}

void BLooper::_StopLoop() {
  platform::MutexLock guard(fQueueLock);
  fQuitting = true;
  fQueueChanged.notify_all();
}

int32 BLooper::_ThreadEntry(void* data) {
  BLooper* looper = static_cast<BLooper*>(data);
  looper->_Loop();
  bool deletes;
  {
    platform::MutexLock guard(looper->fQueueLock);
    deletes = looper->fDeleteOnLoopEnd;
  }
  if (deletes) {
    platform::detach_thread(looper->fThread);
    delete looper;
  }
  return B_OK;
}

BMessage* BLooper::_WaitForMessage() {
  platform::MutexLock guard(fQueueLock);
  guard.Wait(fQueueChanged, [&]() REQUIRES(fQueueLock) {
    return fQuitting || !fQueue.empty();
  });
  if (fQuitting)
    return nullptr;
  BMessage* message = fQueue.front();
  fQueue.pop_front();
  fQueueChanged.notify_all();
  return message;
}
