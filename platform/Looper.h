#ifndef PLATFORM_LOOPER_H
#define PLATFORM_LOOPER_H

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/Handler.h"
#include "platform/Locker.h"
#include "platform/OS.h"

// A message loop on a thread of its own. Messages posted to it are handed,
// one at a time and in order, to MessageReceived() with the looper locked.
//
// Life: construct, Run() starts the thread; Quit() ends it. Quit() from
// another thread requires the looper to be locked by the caller; it asks the
// thread to end, waits for it and deletes the looper object, so the caller
// must not touch it afterwards. A B_QUIT_REQUESTED message asks
// QuitRequested() and quits when it agrees.
class BLooper : public BHandler {
 public:
  BLooper(const char* name = NULL, int32 priority = B_NORMAL_PRIORITY,
          int32 portCapacity = 200);
  virtual ~BLooper();

  virtual thread_id Run();
  virtual void Quit();
  virtual bool QuitRequested();

  // Queue a message. PostMessage(BMessage*) copies the message; the caller
  // keeps its own. A full queue (portCapacity messages) makes a poster on
  // another thread wait; the looper's own thread never waits.
  status_t PostMessage(uint32 what);
  status_t PostMessage(BMessage* message);
  // Queue a message whose ownership passes to the looper.
  status_t PostOwnedMessage(BMessage* message);

  virtual void DispatchMessage(BMessage* message, BHandler* handler);

  // The message being dispatched, or NULL outside dispatch.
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
  BMessage* _WaitForMessage();

  BLocker fLock;
  std::mutex fQueueLock;
  std::condition_variable fQueueChanged;
  std::deque<BMessage*> fQueue;
  int32 fPriority;
  int32 fCapacity;
  thread_id fThread;
  bool fQuitting;
  bool fRunning;
  BMessage* fCurrentMessage;
};

#endif  // PLATFORM_LOOPER_H
