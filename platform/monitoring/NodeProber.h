// Internal to the platform layer: the look-ups of the file system that the
// inotify translator makes to reconcile its events with what is there now.
// The translator decides; a prober only answers, so that a test can give
// it any file system, and any sequence of events, without the kernel.
#ifndef PLATFORM_MONITORING_NODE_PROBER_H
#define PLATFORM_MONITORING_NODE_PROBER_H

#include <string>
#include <vector>

#include "platform/base/NodeRef.h"
#include "platform/monitoring/WatchRegistry.h"

namespace platform {

class NodeProber {
 public:
  virtual ~NodeProber() = default;

  // The inode that `name` leads to in the watched `directory`, a final
  // link not followed; kUnknownNode when there is none.
  virtual ino_t NodeAt(const WatchedNode* directory,
                       const std::string& name) = 0;
  // The names of the watched `directory`, "." and ".." left out. False
  // when it cannot be read; *gone tells a directory that no longer exists.
  virtual bool Names(const WatchedNode* directory,
                     std::vector<std::string>* names, bool* gone) = 0;
  // Where the watched `directory` is now: the inode of the directory it is
  // in and its name there, checked against its identity. False when that
  // cannot be told.
  virtual bool PlaceOf(const WatchedNode* directory, ino_t* parent,
                       std::string* name) = 0;
  // The inotify watch of the node `name` leads to in the watched
  // `directory`, when that is `node` and not a directory: the inode's own
  // watch when it has one, else a new one. -1 when it is another node, or
  // no watch can be had.
  virtual int WatchOf(const WatchedNode* directory, const std::string& name,
                      const node_ref& node) = 0;
  // Ends a watch that WatchOf made and nobody keeps.
  virtual void EndWatch(int watch) = 0;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_NODE_PROBER_H
