// Node monitoring: changes of watched nodes arrive at a handler as
// B_NODE_MONITOR messages. See docs/node-monitoring.md for which change
// produces which message.
//
// Fields: "opcode" (int32) always; "device" (int32) always; then
//   B_ENTRY_CREATED: "directory" (int64), "node" (int64), "name" (string)
//   B_ENTRY_REMOVED: "directory", "node", "name"
//   B_ENTRY_MOVED:   "from directory", "to directory", "node", "name",
//                    and "from name" (string) when the name it left is known
//   B_STAT_CHANGED:  "node", and "rescanned" (int32 1) when only a rescan
//                    after lost notifications reported it
#ifndef PLATFORM_MONITORING_NODE_MONITORING_H
#define PLATFORM_MONITORING_NODE_MONITORING_H

#include <string>

#include "platform/base/FileDescriptor.h"
#include "platform/kit/Handler.h"
#include "platform/base/NodeRef.h"

class BLooper;

// Flags of watch_node.
enum {
  B_STOP_WATCHING = 0x00,
  B_WATCH_NAME = 0x01,
  B_WATCH_STAT = 0x02,
  B_WATCH_ATTR = 0x04,
  B_WATCH_DIRECTORY = 0x08,
  B_WATCH_ALL = 0x0f,
};

// The field of a stat change that only a rescan reported.
constexpr const char* kRescannedField = "rescanned";

// Opcodes.
enum {
  B_ENTRY_CREATED = 1,
  B_ENTRY_REMOVED = 2,
  B_ENTRY_MOVED = 3,
  B_STAT_CHANGED = 4,
  B_ATTR_CHANGED = 5,
  B_DEVICE_MOUNTED = 6,
  B_DEVICE_UNMOUNTED = 7,
};

// The process's limit of watched nodes at start.
inline constexpr int32 kDefaultNodeMonitorLimit = 4096;

// The most notifications on their way from the kernel's queue to their
// listener (read, queued to a looper, or waiting to be applied): past it,
// the platform leaves the events in the kernel's queue. A listener's
// looper takes this many messages without making the poster wait, so that
// the platform goes on emptying the kernel's queue while the listener is
// behind.
inline constexpr int32 kMostNotificationsOnTheirWay = 65536;

// Where a node was just found: under `name` in the watched directory
// `directory`, looked up through the directory's own descriptor
// (platform::lstat_in that reached it so, platform::DirectoryReader), and
// what the record read then told of it.
struct found_place {
  found_place() = default;
  found_place(const node_ref& directory, const char* name,
              const platform::full_stat& st);

  node_ref directory;
  std::string name;
  uint32 links = 0;
  bool isDirectory = false;
};

// Watches the node `ref` names for `handler` (which must belong to a looper,
// or be a looper; `looper` may be nullptr). The node must have been looked up
// by this thread with platform::lstat shortly before. B_STOP_WATCHING ends
// the handler's watch of that node. When a stop returns, no message of the
// ended watch is posted any more. A looper that is deleted (by Quit())
// while it has watches, as handler or as target, ends them then.
status_t watch_node(const node_ref* ref, uint32 flags, BHandler* handler,
                    BLooper* looper = nullptr);
// The same for a node found at `found`, on any thread: the watch needs no
// path. A file with one link is served by its directory's watch, with no
// host call; any other node is opened through the directory's descriptor
// and checked to be `ref`. B_ENTRY_NOT_FOUND when the directory is not
// watched (any more); B_BAD_VALUE for an empty name.
status_t watch_node(const node_ref* ref, const found_place& found,
                    uint32 flags, BHandler* handler,
                    BLooper* looper = nullptr);
// Ends every watch of `handler`.
status_t stop_watching(BHandler* handler, BLooper* looper = nullptr);

// What node monitoring holds and has done, for diagnostics.
struct node_monitoring_info {
  int64 watched_nodes;  // the inotify watches held (a served file has none)
  int64 watch_limit;    // the process's limit of watched nodes, served too
  int64 rescans;        // rescans of every watched directory after lost events
};
void get_node_monitoring_info(node_monitoring_info* info);

// Read-your-writes: inotify queues an event inside the system call that
// makes the change, so a change completed before these are called is among
// the events they cover.
//
// Whether messages of the process's watches may still be on their way to
// their loopers. When not, *posted is the number of messages posted to any
// looper so far, every message of an event queued before the call among
// them. One system call, no lock: cheap enough for every request.
bool node_monitoring_pending(uint64* posted);
// For a thread that waits for its requests with a probe of the kernel's
// queue (open_node_monitoring_probe) among what it waits on: `empty` says
// that its wait saw the queue empty after the request now served was
// sent. The next node_monitoring_pending on this thread then needs no
// system call; the one after asks the kernel again. Set before each
// request.
void node_monitoring_queue_seen_empty(bool empty);
// Posts at once the messages of every event queued before the call, and
// returns once they are in their loopers' queues.
// REQUIRES: the caller holds no looper's lock.
void flush_node_monitoring();

// Read-your-writes for another process, which reads what the listener made
// of the messages (the server's clients, in the shared stat table): it
// asks a probe whether the kernel still queues an event, then the
// published counts of the work on its way (platform/monitoring/
// MonitoringProgress.h: batches, messages, held events), which a message
// leaves only once its listener says it has handled it.
//
// The listener has handled `messages` more of those posted to it (applied
// them, or dropped them as redundant).
void node_monitoring_handled(uint64 messages);
// The listener could not keep a message posted to it, for want of memory:
// the platform makes up for the change it told by rescanning.
void node_monitoring_lost();
// Stores the counts in `words` (two 8-byte words, begun then finished)
// from now on, and shows the words published before as never settling.
// REQUIRES: `words` stay writable until they are withdrawn or replaced.
void publish_node_monitoring_progress(uint64* words);
// Stops storing the counts in `words`, if they are where they go now, and
// shows them as never settling.
void withdraw_node_monitoring_progress(const uint64* words);
// A descriptor for another process that is readable while the kernel
// queues events of the process's watches (platform/kernel/
// ReadinessProbe.h); it gives no access to the events. B_NO_INIT before the
// first watch.
status_t open_node_monitoring_probe(platform::FileDescriptor* probe);

// A count that moves whenever a change to the record of a name in the
// watched directory `directory` could not be reported, because no watch
// knew the name's node then (0 when the directory is not watched). A
// change made to a node after its record was read and before its watch was
// made is lost so: one who reads records of the directory's names and then
// watches their nodes reads them again when the count moved meanwhile.
uint64 node_monitoring_missed_changes(const node_ref& directory);

// Sets the process's limit of watched nodes (kDefaultNodeMonitorLimit at
// start); a watch beyond it fails with B_NO_MORE_FDS. A limit below the
// number watched keeps those watches. B_BAD_VALUE for num <= 0.
status_t _kset_mon_limit_(int num);

#endif  // PLATFORM_MONITORING_NODE_MONITORING_H
