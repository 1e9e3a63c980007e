#ifndef RESOLVER_PATH_RESOLVER_H
#define RESOLVER_PATH_RESOLVER_H

#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"

class Directory;
class Entry;
class Node;

// Turns a path into a cached entry or node, filling the cache on the way
// and following at most kMaxSymlinks symbolic links in all per lookup,
// nested or one after another. Takes no lock and keeps no references: the
// caller holds the node manager's lock throughout.
//
// A relative link target is resolved in the directory of the entry the
// lookup came through: a link with several names (hard links) leads from
// each of them to its own neighbour.
//
// Each public call is one lookup: it starts its own count of links.
//
// A path that goes through a directory on a file system that reports no
// changes (procfs, sysfs, network file systems ...), or ends at a node on
// one, is B_NOT_CACHED: the cache could only give a stale answer, or the
// server's own view of a path that means the asking process. So is one
// that goes through or ends at a node the server could not watch (one it
// may not read: Node::IsWatched).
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

  status_t FindEntry(const char* path, bool traverse, Entry** outEntry)
      REQUIRES(NodeManager::GetDefault());
  status_t FindEntry(Entry* entry, const char* path, bool traverse,
                     Entry** outEntry) REQUIRES(NodeManager::GetDefault());
  status_t FindNode(const char* path, bool traverse, Node** outNode)
      REQUIRES(NodeManager::GetDefault());

  status_t ResolveSymlink(Entry* entry, Entry** outEntry)
      REQUIRES(NodeManager::GetDefault());
  status_t ResolveSymlink(Node* node, Entry** outEntry)
      REQUIRES(NodeManager::GetDefault());
  status_t ResolveSymlink(Node* node, Node** outNode)
      REQUIRES(NodeManager::GetDefault());

  // Whether `entry`'s node is watched and its file system reports its
  // changes, so that the cache answers for it. A device's file system is asked once while it
  // stays mounted; the node manager's FileSystemKinds keeps the answer.
  // When its file system cannot be asked now, true, and `*asked` (when
  // given) false.
  static bool IsCacheable(Entry* entry, bool* asked = nullptr)
      REQUIRES(NodeManager::GetDefault());

  // Each name looked up and each link followed is a step of this
  // resolver's lookups. One that would take a step past `limit` gives up
  // with B_NOT_CACHED, so that the caller asks the kernel: a budget for the
  // work that one request may make the others wait for.
  void SetStepLimit(int64 limit) { fStepLimit = limit; }
  int64 Steps() const { return fSteps; }

 private:
  status_t _FindEntry(Entry* entry, const char* path, bool traverse,
                      Entry** outEntry) REQUIRES(NodeManager::GetDefault());
  // Follows `entry` while it is a link, from the directory that holds it.
  status_t _Follow(Entry* entry, Entry** outEntry)
      REQUIRES(NodeManager::GetDefault());
  // As _Follow, for a name a slash follows: B_NOT_A_DIRECTORY unless it
  // leads to a directory, which it gives.
  status_t _FollowToDirectory(Entry* entry, Entry** outEntry,
                              Directory** outDirectory)
      REQUIRES(NodeManager::GetDefault());
  void _AdoptPrimaryEntry(Entry* entry) REQUIRES(NodeManager::GetDefault());

  // Whether one more step stays within the limit; counts it.
  bool _Step() { return ++fSteps <= fStepLimit; }

  // Links followed by the current lookup.
  int32 fSymlinkCount;
  // Steps of every lookup so far, and how many may be taken.
  int64 fSteps = 0;
  int64 fStepLimit = INT64_MAX;
};

// The most links one lookup follows, as the kernel counts them: every link,
// nested or not. Together with the length of a target it bounds the work
// of a lookup: at most (kMaxSymlinks + 1) paths of kMaxSymlinkTargetLength
// bytes are walked.
extern const int32 kMaxSymlinks;

// The longest component a lookup accepts; a longer one is B_NAME_TOO_LONG,
// whether or not its directory has been read.
extern const size_t kMaxNameLength;

#endif  // RESOLVER_PATH_RESOLVER_H
