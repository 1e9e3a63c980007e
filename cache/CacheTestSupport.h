// Test support for the cache objects: the one-time initialisation of the
// node manager and a walk through cached entries. Their trees are
// testsupport::ScratchTree trees kept until the process exits, so that no
// inode number of a cached node is given to a later test's node while
// notifications about it may still be queued.
#ifndef CACHE_CACHE_TEST_SUPPORT_H
#define CACHE_CACHE_TEST_SUPPORT_H

#include <string>

#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"

class Entry;

// Initialises the node manager once per process; later calls return the
// first result.
status_t init_node_manager();

// Walks an absolute path from the root's "." entry with Directory::FindEntry,
// following no symbolic link.
status_t walk(const std::string& path, Entry** entry)
    REQUIRES(NodeManager::GetDefault());

#endif  // CACHE_CACHE_TEST_SUPPORT_H
