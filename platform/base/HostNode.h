// Internal to the platform layer: a node's identity as the host's record
// gives it, and the check that a descriptor is the node it was opened for.
// A name only leads to a node: a rename between a lookup and the open of
// its name makes the open reach another node or none.
#ifndef PLATFORM_BASE_HOST_NODE_H
#define PLATFORM_BASE_HOST_NODE_H

#include <cerrno>
#include <sys/stat.h>

#include "platform/base/Errors.h"
#include "platform/base/NodeRef.h"

namespace platform {

inline node_ref node_of(const struct ::stat& st) {
  return node_ref(encode_device(st.st_dev), static_cast<ino_t>(st.st_ino));
}

// Whether the open `descriptor` is the node `ref`: B_OK with its host
// record in *st (when given), B_ENTRY_NOT_FOUND when it is another node,
// else the mapped host error.
inline status_t stat_if_node(int descriptor, const node_ref& ref,
                             struct ::stat* st = nullptr) {
  struct ::stat host;
  if (::fstat(descriptor, &host) != 0)
    return status_from_errno(errno);
  if (node_of(host) != ref)
    return B_ENTRY_NOT_FOUND;
  if (st != nullptr)
    *st = host;
  return B_OK;
}

}  // namespace platform

#endif  // PLATFORM_BASE_HOST_NODE_H
