// Test support for node monitoring: a looper that records the node-monitor
// messages it receives, and watches as the cache sets them.
#ifndef PLATFORM_MONITORING_NODE_MONITORING_TEST_SUPPORT_H
#define PLATFORM_MONITORING_NODE_MONITORING_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/kit/Looper.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "testsupport/Polling.h"

namespace platform_test {

using testsupport::kPatience;

// What a recording looper received. Outlives the looper, which deletes
// itself when it quits.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<BMessage> messages;
  int64 syncs = 0;
  // While closed, the looper's thread waits before it records a message.
  bool gateOpen = true;

  // Waits until `condition(messages)` holds, at most kPatience.
  template <typename Condition>
  bool WaitFor(Condition condition) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, kPatience,
                            [&] { return condition(messages); });
  }

  void SetGate(bool open) {
    std::lock_guard<std::mutex> guard(lock);
    gateOpen = open;
    changed.notify_all();
  }

  std::vector<BMessage> Take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<BMessage> taken;
    taken.swap(messages);
    return taken;
  }
};

class RecordingLooper : public BLooper {
 public:
  static constexpr uint32 kSync = 0x73796e63;  // 'sync'

  explicit RecordingLooper(Inbox* inbox, int32 capacity = 1000)
      : BLooper("recording looper", B_NORMAL_PRIORITY, capacity),
        fInbox(inbox) {}

  void MessageReceived(BMessage* message) override {
    std::unique_lock<std::mutex> guard(fInbox->lock);
    if (message->what == kSync) {
      fInbox->syncs++;
    } else if (message->what == B_NODE_MONITOR) {
      fInbox->changed.wait(guard, [&] { return fInbox->gateOpen; });
      fInbox->messages.push_back(*message);
    } else {
      guard.unlock();
      BLooper::MessageReceived(message);
      return;
    }
    fInbox->changed.notify_all();
  }

  // Returns once every message posted before has been handled.
  bool Sync() {
    int64 before;
    {
      std::lock_guard<std::mutex> guard(fInbox->lock);
      before = fInbox->syncs;
    }
    if (PostMessage(kSync) != B_OK)
      return false;
    std::unique_lock<std::mutex> guard(fInbox->lock);
    return fInbox->changed.wait_for(guard, kPatience,
                                    [&] { return fInbox->syncs > before; });
  }

 private:
  Inbox* fInbox;
};

inline RecordingLooper* start_looper(Inbox* inbox, int32 capacity = 1000) {
  RecordingLooper* looper = new RecordingLooper(inbox, capacity);
  looper->Run();
  return looper;
}

// Ends the looper's watches and the looper, as its owner would.
inline void end_looper(RecordingLooper* looper) {
  if (looper == nullptr)
    return;
  stop_watching(looper);
  looper->Lock();
  looper->Quit();
}

// Looks the path up with the layer's lstat, then watches the node as the
// cache does: stat changes, and entries too for a directory.
inline status_t watch_path(const std::string& path, BHandler* handler,
                           node_ref* watched = nullptr) {
  platform::stat st;
  if (platform::lstat(path.c_str(), &st) != 0)
    return errno;
  node_ref ref(st.st_dev, st.st_ino);
  uint32 flags = B_WATCH_STAT;
  if ((st.st_mode & S_IFMT) == S_IFDIR)
    flags |= B_WATCH_DIRECTORY;
  status_t status = watch_node(&ref, flags, handler);
  if (status == B_OK && watched != nullptr)
    *watched = ref;
  return status;
}

}  // namespace platform_test

#endif  // PLATFORM_MONITORING_NODE_MONITORING_TEST_SUPPORT_H
