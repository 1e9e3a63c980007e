#ifndef RESOLVER_PATH_RESOLVER_H
#define RESOLVER_PATH_RESOLVER_H

#include "platform/base/SupportDefs.h"

class Entry;
class Node;

// Turns a path into a cached entry or node, filling the cache on the way
// and following symbolic links up to kMaxSymlinks deep. Takes no lock and
// keeps no references: the caller holds the node manager's lock throughout.
//
// Every lookup may free cache objects (see NodeManager): the entry or node
// handed back is valid when it returns, until the caller's next call that
// may free; the entry a lookup started from, the names walked through and
// the links followed may be gone by then. Each step of a lookup uses only
// what the step before it handed back, and a link's target is copied before
// it is followed.
class PathResolver {
 public:
  PathResolver();

  status_t FindEntry(const char* path, bool traverse, Entry** outEntry);
  status_t FindEntry(Entry* entry, const char* path, bool traverse,
                     Entry** outEntry);
  status_t FindNode(const char* path, bool traverse, Node** outNode);

  status_t ResolveSymlink(Entry* entry, Entry** outEntry);
  status_t ResolveSymlink(Node* node, Entry** outEntry);
  status_t ResolveSymlink(Node* node, Node** outNode);

 private:
  void _AdoptPrimaryEntry(Entry* entry);

  int32 fSymlinkCount;
};

extern const int32 kMaxSymlinks;

#endif  // RESOLVER_PATH_RESOLVER_H
