// Internal to the platform layer: the translator's look-ups made on the
// host, through the watched directories' descriptors and the process's
// inotify instance.
#ifndef PLATFORM_MONITORING_HOST_NODE_PROBER_H
#define PLATFORM_MONITORING_HOST_NODE_PROBER_H

#include "platform/monitoring/NodeProber.h"

namespace platform {

class HostNodeProber : public NodeProber {
 public:
  // The directories' descriptors are the registry's; its owner holds it
  // while the translator asks.
  explicit HostNodeProber(const WatchRegistry& registry)
      : fRegistry(registry) {}

  // The node that `name` leads to from the open `directory` (AT_FDCWD for
  // a path), a final link not followed: its identity and the file type
  // bits of its mode. B_ENTRY_NOT_FOUND when it leads nowhere. The one
  // look-up of a name that reconciles the layer's knowledge with the file
  // system, for the translator and for name_leads_to.
  static status_t NodeIn(int directory, const char* name, node_ref* node,
                         uint32* fileType);

  // The instance watches are asked of (its owner's); none before this.
  void SetInotify(int inotify) { fInotify = inotify; }

  ino_t NodeAt(const WatchedNode* directory, const std::string& name) override;
  bool Names(const WatchedNode* directory, std::vector<std::string>* names,
             bool* gone) override;
  bool PlaceOf(const WatchedNode* directory, ino_t* parent,
               std::string* name) override;
  int WatchOf(const WatchedNode* directory, const std::string& name,
              const node_ref& node) override;
  void EndWatch(int watch) override;

 private:
  const WatchRegistry& fRegistry;
  int fInotify = -1;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_HOST_NODE_PROBER_H
