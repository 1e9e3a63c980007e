// Internal to the platform layer: platform::lstat remembers, per thread, the
// last few paths it resolved and the node each led to, so that watch_node
// can find a node from its node_ref alone.
#ifndef PLATFORM_BASE_RECENT_PATHS_H
#define PLATFORM_BASE_RECENT_PATHS_H

#include <string>

#include "platform/base/NodeRef.h"

namespace platform {

// The path the calling thread last lstat'ed successfully to `ref`, if it is
// still among the remembered ones.
bool recent_path(const node_ref& ref, std::string* path);
// Remembers `path` as this thread's latest lookup of `ref`, for a lookup
// made by other means than platform::lstat.
void remember_path(const node_ref& ref, const char* path);

}  // namespace platform

#endif  // PLATFORM_BASE_RECENT_PATHS_H
