#ifndef PLATFORM_KIT_LOOPER_H
#define PLATFORM_KIT_LOOPER_H

#include <atomic>
#include <condition_variable>
#include <deque>

#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/kit/Handler.h"
#include "platform/kit/Locker.h"
#include "platform/kernel/OS.h"

// A message loop on a thread of its own. Messages posted to it are handed,
// one at a time and in order, to MessageReceived() with the looper locked.
//
// Life: construct, Run() starts the thread; Quit() ends it. Quit() from
// another thread requires the looper to be locked by the caller; it asks the
// thread to end, waits for it and deletes the looper object, so the caller
// must not touch it afterwards. Quit() on the looper's own thread (from
// MessageReceived) ends the loop after the current message, and the object
// is deleted when the loop ends. Quit() of a looper that was never Run()
// deletes it at once. Messages still queued are deleted with the looper. A
// B_QUIT_REQUESTED message asks QuitRequested() and quits when it agrees.
// REQUIRES: nobody deletes a looper but Quit(), except one never Run().
class BLooper : public BHandler {
 public:
  BLooper(const char* name = nullptr, int32 priority = B_NORMAL_PRIORITY,
          int32 portCapacity = 200);
  virtual ~BLooper();

  virtual thread_id Run();
  virtual void Quit();
  virtual bool QuitRequested();

  // Queue a message. PostMessage(BMessage*) copies the message; the caller
  // keeps its own. A full queue (portCapacity messages) makes a poster on
  // another thread wait; the looper's own thread never waits.
  // REQUIRES: a poster that may wait does not hold the looper's lock.
  // Once the looper quits, posting gives B_BAD_PORT_ID and the message is
  // not queued (an owned one is deleted). A nullptr message gives B_BAD_VALUE.
  status_t PostMessage(uint32 what);
  status_t PostMessage(BMessage* message);
  // Queue a message whose ownership passes to the looper.
  status_t PostOwnedMessage(BMessage* message);

  virtual void DispatchMessage(BMessage* message, BHandler* handler);

  // The message being dispatched, or nullptr outside dispatch.
  BMessage* CurrentMessage() const { return fCurrentMessage; }
  // The caller takes ownership of the current message; the looper will not
  // delete it after dispatch.
  BMessage* DetachCurrentMessage();

  bool Lock();
  void Unlock();
  bool IsLocked() const;

  thread_id Thread() const { return fThread; }
  int32 Priority() const { return fPriority; }
  int32 Capacity() const { return fCapacity; }

 protected:
  // Runs the loop on the calling thread until quit; used by BApplication.
  void _Loop();
  // Ends the loop without deleting the object; used by BApplication.
  void _StopLoop();

 private:
  static int32 _ThreadEntry(void* data);
  // The next message, now the caller's, or nullptr once the loop is to end.
  BMessage* _WaitForMessage();

  BLocker fLock;
  int32 fPriority;
  int32 fCapacity;
  BMessage* fCurrentMessage;  // touched only by the loop, under fLock

  // Guards the members below; never held while fLock is taken.
  platform::Mutex fQueueLock;
  // Signalled when a message is queued or taken, and when quitting starts.
  std::condition_variable fQueueChanged;
  std::deque<BMessage*> fQueue GUARDED_BY(fQueueLock);  // owned
  // The loop's thread once it runs, else -1. Written under fQueueLock.
  std::atomic<thread_id> fThread;
  bool fRunning GUARDED_BY(fQueueLock);   // a loop has been started
  bool fQuitting GUARDED_BY(fQueueLock);  // the loop ends; posts fail
  // Quit on the loop's own thread.
  bool fDeleteOnLoopEnd GUARDED_BY(fQueueLock);
};

namespace platform {

// Called by ~BLooper with the looper being destroyed, once its posts fail
// and before any of its state goes: a service that posts to loopers (the
// node monitoring) forgets the looper there and waits for a post to it
// under way. The kit does not depend on such a service; the service sets
// the hook when it starts. nullptr clears it.
typedef void (*LooperDestroyedHook)(BLooper* looper);
void set_looper_destroyed_hook(LooperDestroyedHook hook);

}  // namespace platform

#endif  // PLATFORM_KIT_LOOPER_H
