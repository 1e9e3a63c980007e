// Internal to the platform layer: the node monitoring of the process. One
// inotify instance, one reader thread that translates its events and posts
// the messages, and the registry of watched nodes, behind three locks.
//
// Locks, in the order they may be nested: fLock (registry, translator,
// limit), then fOutboxLock (the messages made and not yet posted, and the
// looper being posted to). fPostLock is held by the reader while it posts
// one message, and is taken by a stop or a looper's destruction to wait
// for that post to end; it is never held together with fLock.
#ifndef PLATFORM_MONITORING_INOTIFY_SERVICE_H
#define PLATFORM_MONITORING_INOTIFY_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/monitoring/HostNodeProber.h"
#include "platform/monitoring/InotifyTranslator.h"
#include "platform/monitoring/MonitoringProgress.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/base/FileDescriptor.h"
#include "platform/monitoring/WatchRegistry.h"

namespace platform {

class InotifyService {
 public:
  // The process's service, made on first use and never destroyed, since its
  // thread runs until the process ends.
  static InotifyService* Default();

  // Raises the soft limit of open files to the hard one: every watched
  // directory holds a descriptor. Done when the service is made.
  static void RaiseOpenFilesLimit();
  // The number of directories that may hold a descriptor: the soft limit of
  // open files but a reserve, so that a process whose watched directories
  // use up their share still has descriptors to answer with (sockets,
  // listings being read).
  static size_t DirectoryDescriptorBudget();

  // Adds `flags` to the handler's watch of the node, making the watch when
  // there is none; messages go to `target`. The node is reached where it
  // was `found`, when given (its name not empty), else by the path this
  // thread last looked it up by. A watched node other than a directory is
  // checked to be the node looked up, when it was looked up: its inode
  // number may be a new node's by now.
  status_t Watch(const node_ref& ref, const found_place* found, uint32 flags,
                 BHandler* handler, BLooper* target);
  // Ends the handler's watch of the node, or every watch of the handler.
  // When either returns, no message of an ended watch is posted any more;
  // called by the target looper while it handles a message, one being
  // posted at that moment may still arrive.
  // REQUIRES: the caller does not hold the target looper's lock (unless it
  // is that looper's own thread), since a post under way may be waiting
  // for the looper to take a message.
  // `target` is the handler's looper, or nullptr when it has none.
  status_t StopWatching(const node_ref& ref, BHandler* handler,
                        BLooper* target);
  status_t StopWatching(BHandler* handler);
  status_t SetLimit(int32 limit);
  void GetInfo(node_monitoring_info* info);

  // Whether events of the process's watches may still be on their way to
  // their loopers: queued in the kernel, being read, translated or posted,
  // or a rename's first half waiting for its second. When not, *posted is
  // the number of messages posted so far, and every event queued before
  // the call is among them. One system call; no lock. None when
  // `queueSeenEmpty`: the caller saw the kernel's queue empty (a probe's
  // readiness, taken under the queue's lock as FIONREAD is) at a moment
  // after the events it asks about were queued.
  bool EventsPending(uint64* posted, bool queueSeenEmpty = false);
  // Reads, translates and posts at once every event queued before the
  // call; returns once their messages are in their loopers' queues.
  // REQUIRES: the caller holds no looper's lock that a post may wait for.
  void Flush();
  // Messages were lost on their way for want of memory (a post refused, a
  // listener that could not queue one): every watched directory is
  // rescanned, as after an overflow of the kernel's queue, from the next
  // batch on. Any thread; takes no lock.
  void LoseMessages();

  // The units of work on their way, for readers in other processes
  // (MonitoringProgress): the batches, the messages made and not yet
  // handled by their listener (who reports it with Handled), the events
  // the translator holds.
  MonitoringProgress& Progress() { return fProgress; }
  // A probe of the inotify instance (ReadinessProbe) for another process:
  // it tells whether the kernel queues events not yet read. B_NO_INIT
  // before the first watch.
  status_t OpenProbe(FileDescriptor* probe);

  // For tests: while held, the reader takes no events from the kernel, as
  // if it were busy; they wait in the kernel's queue. Once this returns, no
  // event is taken until the reader is released.
  void HoldReader(bool hold);

  // The current absolute path of a watched directory: B_ENTRY_NOT_FOUND when
  // it is not watched or no longer exists.
  status_t DirectoryPath(const node_ref& ref, std::string* path);
  // platform::lstat of `name` in the watched directory through its
  // descriptor; *watched false (and nothing done) when it is not watched.
  int StatIn(const node_ref& directory, const char* name, full_stat* st,
             bool* watched);
  // Whether `name` in the watched `directory` leads to `node`, of the file
  // type that the mode `fileType` tells, looked up through the
  // directory's descriptor; *watched false (and nothing done) when the
  // directory is not watched.
  bool NameLeadsTo(const node_ref& directory, const char* name,
                   const node_ref& node, uint32 fileType, bool* watched);
  // The watched directory's count of missed changes (the registry's
  // MissedChanges); 0 when it is not watched.
  uint64 MissedChangesIn(const node_ref& directory);
  // A descriptor of the watched directory for reading its names (not its
  // O_PATH one): B_ENTRY_NOT_FOUND when it is not watched.
  status_t OpenDirectory(const node_ref& ref, FileDescriptor* descriptor);

 private:
  // A node opened for its watch. The descriptor is kept for a directory
  // only.
  struct OpenedNode {
    FileDescriptor descriptor;  // invalid when only found, not opened
    bool isDirectory = false;
    uint32 links = 0;
    node_ref parent;   // the directory it was opened in
    std::string name;  // its name there, empty when not known
  };

  InotifyService();

  status_t _Start() REQUIRES(fLock);
  status_t _Watch(const node_ref& ref, const found_place* found, uint32 flags,
                  BHandler* handler, BLooper* target) REQUIRES(fLock);
  status_t _Open(const std::string& path, const node_ref& ref,
                 OpenedNode* opened);
  status_t _OpenInGivenDirectory(const std::string& path, const node_ref& ref,
                                 OpenedNode* opened) REQUIRES(fLock);
  status_t _OpenFound(const node_ref& ref, OpenedNode* opened) REQUIRES(fLock);
  status_t _OpenInWatchedDirectory(const node_ref& directoryRef,
                                   std::string name, const node_ref& ref,
                                   OpenedNode* opened) REQUIRES(fLock);
  static status_t _TakeIfNode(FileDescriptor descriptor, const node_ref& ref,
                              const node_ref& parent, std::string name,
                              OpenedNode* opened);
  bool _IsServedByDirectory(const node_ref& ref,
                            const OpenedNode& opened) const REQUIRES(fLock);
  status_t _RenewWatch(WatchedNode* node, OpenedNode opened, uint32 flags,
                       BHandler* handler, BLooper* target) REQUIRES(fLock);
  status_t _AddListener(WatchedNode* node, uint32 flags, BHandler* handler,
                        BLooper* target) REQUIRES(fLock);
  int _AddWatch(const OpenedNode& opened, uint32 extraMask);
  void _Register(const node_ref& ref, int watch, OpenedNode opened,
                 const WatchListener& listener) REQUIRES(fLock);
  void _ForgetStaleNames(WatchedNode* directory) REQUIRES(fLock);
  // Removes from each of `nodes` the listeners for which remove(listener)
  // holds, ends the watches left without any, and frees the records that
  // leaves.
  template <typename Predicate>
  void _RemoveListeners(const std::vector<WatchedNode*>& nodes,
                        Predicate remove) REQUIRES(fLock);
  void _Unwatch(WatchedNode* node) REQUIRES(fLock);

  static void _ThreadEntry(InotifyService* service);
  void _Run();
  bool _TakeEvents(bool readable, bool flush);
  void _Read(const char* buffer, size_t length, bigtime_t now)
      REQUIRES(fLock);
  void _Deliver();
  // Drops the deliveries not yet posted for which drop(delivery) holds, and
  // their messages.
  template <typename Predicate>
  void _DropFromOutbox(Predicate drop) REQUIRES(fOutboxLock);
  void _Cancel(BHandler* handler, const node_ref* via, BLooper* target);
  void _DropListeners(BLooper* target, uint64 before);
  static void _LooperDestroyedHook(BLooper* looper);
  void _LooperDestroyed(BLooper* looper);

  Mutex fLock;
  WatchRegistry fRegistry GUARDED_BY(fLock);
  HostNodeProber fProber GUARDED_BY(fLock);
  InotifyTranslator fTranslator GUARDED_BY(fLock);
  // Set once, under fLock, before the reader starts; the reader polls it
  // without the lock.
  FileDescriptor fInotify;
  bool fRunning GUARDED_BY(fLock);
  int32 fLimit GUARDED_BY(fLock);
  size_t fDescriptorBudget;
  bool fReaderHeld GUARDED_BY(fLock) = false;
  std::condition_variable fReaderReleased;
  std::unique_ptr<char[]> fReadBuffer GUARDED_BY(fLock);

  // Read without a lock by EventsPending(): the instance once started
  // (it is never closed), the batches under way, whether the translator
  // holds events, and the messages posted in all.
  std::atomic<int> fPendingProbe{-1};
  std::atomic<int32> fBatches{0};
  std::atomic<bool> fHolding{false};
  std::atomic<bool> fMessagesLost{false};
  std::atomic<uint64> fPosted{0};
  MonitoringProgress fProgress;

  Mutex fOutboxLock;
  std::deque<Delivery> fOutbox GUARDED_BY(fOutboxLock);
  // The looper of the message taken from the outbox and not yet posted.
  BLooper* fPosting GUARDED_BY(fOutboxLock) = nullptr;
  Mutex fPostLock;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_INOTIFY_SERVICE_H
