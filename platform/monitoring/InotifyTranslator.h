// Internal to the platform layer: turns the events of the process's inotify
// instance into B_NODE_MONITOR messages for the listeners of the watched
// nodes, in the order the kernel reported the events.
//
// inotify reports names, not nodes, and splits a rename in two halves; the
// translator pairs the halves, finds inodes through the directories'
// descriptors and the names the registry remembers, and
// synthesizes what inotify does not report (a directory's stat change when
// its entries change). Not locked: its owner serialises every use, and the
// registry it works on is the owner's.
#ifndef PLATFORM_MONITORING_INOTIFY_TRANSLATOR_H
#define PLATFORM_MONITORING_INOTIFY_TRANSLATOR_H

#include <sys/inotify.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/kit/Message.h"
#include "platform/monitoring/NodeProber.h"
#include "platform/monitoring/WatchRegistry.h"

namespace platform {

// What a watch of a node reports: every change of its stat record. A
// directory's watch reports its entries too, and the changes of its
// children's records (attributes, writes) by name, which serve the files
// that have no watch of their own.
constexpr uint32 kNodeWatchMask = IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                                  IN_DELETE_SELF;
constexpr uint32 kDirectoryWatchMask = IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                                       IN_DELETE_SELF | IN_CREATE | IN_DELETE |
                                       IN_MOVED_FROM | IN_MOVED_TO;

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

  // `prober` answers the translator's look-ups of the file system (the
  // owner's; the host's, or a test's).
  InotifyTranslator(WatchRegistry& registry, NodeProber* prober);

  void Append(InotifyEvent event);
  // Translates the appended events, in order, as far as that can be done
  // at `now`: a rename's first half whose second half may still come stops
  // it until kMoveAgeOut has passed.
  void Translate(bigtime_t now, std::vector<Delivery>* out);
  // The time at which Translate() can go on without a new event, or -1.
  bigtime_t Deadline() const;
  // For events lost on their way here, or in translation, for want of
  // memory: drops the events held, and rescans as after an overflow of the
  // kernel's queue, at the first Translate from kLostEventsRetry after
  // `now` on (memory may be back by then). Allocates nothing.
  void LoseEvents(bigtime_t now);
  static constexpr bigtime_t kLostEventsRetry = 100000;
  // The rescans made after lost events.
  int64 RescanCount() const { return fRescans; }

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
  void _Deleted(WatchedNode* directory, const std::string& name,
                std::vector<Delivery>* out);
  void _Renamed(WatchedNode* from, const std::string& fromName,
                WatchedNode* to, const std::string& toName,
                std::vector<Delivery>* out);
  void _MovedOut(WatchedNode* from, const std::string& fromName,
                 WatchedNode* node, std::vector<Delivery>* out);
  void _MovedIn(WatchedNode* to, const std::string& toName,
                std::vector<Delivery>* out);
  WatchedNode* _Replaced(WatchedNode* directory, const std::string& name,
                         ino_t newNode, std::vector<Delivery>* out);
  // What inotify gives only on a node's own watch, for a node served by its
  // directory's: its stat change after it moved or lost a link; a served
  // node left without names is forgotten.
  void _ServedNodeChanged(WatchedNode* node, std::vector<Delivery>* out);
  void _GiveOwnWatch(WatchedNode* directory, const std::string& name,
                     WatchedNode* node);
  void _Rescan(std::vector<Delivery>* out);


  WatchedNode* _WatchedNodeAt(WatchedNode* directory, const std::string& name,
                              ino_t node);
  bool _SupersedeIfOutlived(WatchedNode* directory, const std::string& name,
                            WatchedNode* node);
  WatchedNode* _LiveNodeNamed(WatchedNode* directory,
                              const std::string& name) const;
  bool _IsWatchedDirectory(const node_ref& ref) const;

  void _StatChanged(WatchedNode* node, std::vector<Delivery>* out);
  void _Send(const BMessage& message, std::initializer_list<Audience> audience,
             std::vector<Delivery>* out);

  WatchRegistry& fRegistry;
  NodeProber* fProber;
  std::deque<InotifyEvent> fEvents;
  // When a rescan for lost events is due, or -1.
  bigtime_t fRescanAt = -1;
  int64 fRescans = 0;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_INOTIFY_TRANSLATOR_H
