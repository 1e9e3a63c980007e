// Internal to the platform layer: the node monitoring of the process. One
// inotify instance, one reader thread that translates its events and posts
// the messages, and the registry of watched nodes, all behind one lock.
//
// Locks, in the order they may be nested: fLock (registry, translator,
// limit), then fOutboxLock (the messages made and not yet posted). fPostLock
// is held by the reader while it posts one message, and is taken by a stop
// to wait for that post to end; it is never held together with fLock.
#ifndef PLATFORM_INOTIFY_SERVICE_H
#define PLATFORM_INOTIFY_SERVICE_H

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/InotifyTranslator.h"
#include "platform/NodeDescriptor.h"
#include "platform/WatchRegistry.h"

namespace platform {

class InotifyService {
 public:
  static constexpr int32 kDefaultLimit = 4096;

  // The process's service, made on first use and never destroyed, since its
  // thread runs until the process ends.
  static InotifyService* Default();

  // Raises the soft limit of open files to the hard one: every watched node
  // holds a descriptor. Done when the service is made.
  static void RaiseOpenFilesLimit();

  // Adds `flags` to the handler's watch of the node, making the watch when
  // there is none; messages go to `target`.
  status_t Watch(const node_ref& ref, uint32 flags, BHandler* handler,
                 BLooper* target);
  // Ends the handler's watch of the node, or every watch of the handler.
  // When either returns, no message of an ended watch is posted any more;
  // called by the target looper while it handles a message, one being
  // posted at that moment may still arrive.
  // REQUIRES: the caller does not hold the target looper's lock (unless it
  // is that looper's own thread), since a post under way may be waiting
  // for the looper to take a message.
  status_t StopWatching(const node_ref& ref, BHandler* handler);
  status_t StopWatching(BHandler* handler);
  status_t SetLimit(int32 limit);

  // The current absolute path of a watched directory: B_ENTRY_NOT_FOUND when
  // it is not watched or no longer exists.
  status_t DirectoryPath(const node_ref& ref, std::string* path);

 private:
  InotifyService();

  status_t _Start();
  status_t _Open(const std::string& path, const node_ref& ref,
                 NodeDescriptor* descriptor, bool* isDirectory,
                 node_ref* parent, std::string* name);
  void _ForgetStaleNames(WatchedNode* directory);
  void _Unwatch(WatchedNode* node);

  static void _ThreadEntry(InotifyService* service);
  void _Run();
  void _Read(const char* buffer, size_t length, bigtime_t now);
  void _Deliver();
  void _Cancel(BHandler* handler, const node_ref* via, BLooper* target);
  void _DropListeners(BLooper* target, uint64 before);

  std::mutex fLock;
  WatchRegistry fRegistry;
  InotifyTranslator fTranslator;
  NodeDescriptor fInotify;
  bool fRunning;
  int32 fLimit;

  std::mutex fOutboxLock;
  std::deque<Delivery> fOutbox;
  std::mutex fPostLock;
};

}  // namespace platform

#endif  // PLATFORM_INOTIFY_SERVICE_H
