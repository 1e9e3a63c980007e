#ifndef CACHE_HASHES_H
#define CACHE_HASHES_H

#include "platform/base/EntryRef.h"
#include "platform/base/NodeRef.h"

// Hashes of the node manager's keys; a node's is node_ref_hash, beside
// node_ref. The values are fixed; all arithmetic wraps modulo 2^32.

// A null name hashes to 0.
uint32 string_hash(const char* name);

struct EntryRefHash {
  size_t operator()(const entry_ref& ref) const {
    return uint32(17 * node_ref_hash(ref.device, ref.directory) +
                  string_hash(ref.name));
  }
};

#endif  // CACHE_HASHES_H
