// Internal to the platform layer: turns the events of the process's inotify
// instance into B_NODE_MONITOR messages for the listeners of the watched
// nodes, in the order the kernel reported the events.
//
// inotify reports names, not nodes, and splits a rename in two halves; the
// translator pairs the halves, finds inodes through the directories' and
// nodes' own descriptors and the names the registry remembers, and
// synthesizes what inotify does not report (a directory's stat change when
// its entries change). Not locked: its owner serialises every use, and the
// registry it works on is the owner's.
#ifndef PLATFORM_INOTIFY_TRANSLATOR_H
#define PLATFORM_INOTIFY_TRANSLATOR_H

#include <deque>
#include <string>
#include <vector>

#include "platform/Message.h"
#include "platform/WatchRegistry.h"

namespace platform {

struct InotifyEvent {
  int watch;
  uint32 mask;
  uint32 cookie;
  std::string name;
  bigtime_t time;  // when it was read, monotonic microseconds
};

// A message for one listener. `via` is the watched node whose listener it is
// for, `serial` the registry's next serial when the message was made.
struct Delivery {
  BHandler* handler;
  BLooper* target;
  node_ref via;
  uint64 serial;
  BMessage* message;  // owned
};

class InotifyTranslator {
 public:
  // How long the first half of a rename waits for its second half.
  static constexpr bigtime_t kMoveAgeOut = 20000;

  explicit InotifyTranslator(WatchRegistry& registry);

  void Append(InotifyEvent event);
  // Translates the appended events, in order, as far as that can be done
  // at `now`: a rename's first half whose second half may still come stops
  // it until kMoveAgeOut has passed.
  void Translate(bigtime_t now, std::vector<Delivery>* out);
  // The time at which Translate() can go on without a new event, or -1.
  bigtime_t Deadline() const;

 private:
  struct Audience {
    WatchedNode* node;
    uint32 flag;
  };

  bool _TranslateMovedFrom(bigtime_t now, std::vector<Delivery>* out);
  void _TranslateEvent(const InotifyEvent& event, std::vector<Delivery>* out);

  void _Created(WatchedNode* directory, const std::string& name, bool stat,
                std::vector<Delivery>* out);
  void _Removed(WatchedNode* directory, const std::string& name, bool stat,
                std::vector<Delivery>* out);
  void _Renamed(WatchedNode* from, const std::string& fromName,
                WatchedNode* to, const std::string& toName,
                std::vector<Delivery>* out);
  void _MovedOut(WatchedNode* from, const std::string& fromName,
                 WatchedNode* node, std::vector<Delivery>* out);
  void _MovedIn(WatchedNode* to, const std::string& toName,
                std::vector<Delivery>* out);
  void _Replaced(WatchedNode* directory, const std::string& name,
                 ino_t newNode, std::vector<Delivery>* out);
  void _Rescan(std::vector<Delivery>* out);

  // Host look-ups through the watched nodes' descriptors.
  ino_t _NodeAt(WatchedNode* directory, const std::string& name) const;
  bool _CurrentPlace(WatchedNode* node, ino_t* directory,
                     std::string* name) const;

  void _StatChanged(WatchedNode* node, std::vector<Delivery>* out);
  void _Send(const BMessage& message, std::initializer_list<Audience> audience,
             std::vector<Delivery>* out);

  WatchRegistry& fRegistry;
  std::deque<InotifyEvent> fEvents;
};

}  // namespace platform

#endif  // PLATFORM_INOTIFY_TRANSLATOR_H
