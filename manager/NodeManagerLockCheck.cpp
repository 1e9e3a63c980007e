// Compiled, not run: a call that needs the node manager's lock, made with
// it and without it. The build's lock check must accept the first and
// refuse the second (manager/CMakeLists.txt), so that a call made without
// the lock cannot go unnoticed.
#include "cache/Directory.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "resolver/PathResolver.h"

status_t find_with_lock(const char* path, Node** node) {
  BAutolock locker(NodeManager::GetDefault());
  return PathResolver().FindNode(path, true, node);
}

#if defined(OSTREVEL_WITHOUT_LOCK)
status_t find_without_lock(const char* path, Node** node) {
  return PathResolver().FindNode(path, true, node);
}
#endif
