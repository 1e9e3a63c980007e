// The watched roots: trees the cache holds whole, every directory in them
// listed and watched, for as long as they are watched, and the journal of
// the changes the monitoring processor applies under them.
//
// A root is read whole by its watch requests, a slice of directories at a
// time; once no directory is left to read it is whole, and the journal's
// position then is the first token that answers it. The processor keeps it
// whole: a directory that is created or moved in under a root is read
// whole at once, with every name in it journaled (its names may have
// changed before its watch was made); a directory that became incomplete
// is read again and journaled whole. A root that cannot be held whole (a
// host limit) stays in the list, refused, until it is watched again or
// unwatched; the other roots go on.
//
// A node under a root that the cache holds unwatched (a directory this
// user may not read, which inotify will not watch) hears of no change
// inside it: every answer that is not "everything" names it, whole, for as
// long as it stays unwatched; once the background re-read watches it, it
// is read whole and journaled as a name that changed.
//
// Locked: every call REQUIRES the node manager's lock.
#ifndef MANAGER_WATCHED_ROOTS_H
#define MANAGER_WATCHED_ROOTS_H

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "manager/ChangeJournal.h"
#include "manager/NodeManager.h"
#include "platform/base/NodeRef.h"

class Directory;
class Node;
struct MonitoringRecord;

class WatchedRoots {
 public:
  // How long one watch request reads before it answers (microseconds).
  static constexpr bigtime_t kReadSlice = 200000;

  // What a watch request answers.
  struct Progress {
    bool done = false;
    int64 directories = 0;
    int64 files = 0;
    int64 memory = 0;
    std::string token;  // once done
  };

  struct Root {
    node_ref directory;
    std::string path;  // where the cache last found it
    bool whole = false;
    status_t lost = B_OK;  // why it could no longer be held whole
    uint64 wholeAt = 0;    // the journal's position when it became whole
    int64 wholeTime = 0;   // and the time (nanoseconds since the epoch)
    uint64 movedAt = 0;    // the position after its path last changed
    std::vector<node_ref> pending;  // directories still to read
    int64 directories = 0;
    int64 files = 0;
    int64 memory = 0;
  };

  // What a since-query answers: `everything`, or each path (relative to
  // the root asked, each once) with its kChange* flags.
  struct Changes {
    std::string token;
    bool everything = false;
    std::vector<std::pair<std::string, uint8>> paths;
  };

  WatchedRoots();

  // Reads the root at `path` on for one slice, starting it when it is not
  // watched yet. B_NO_MORE_FDS when a host limit refused a directory (the
  // root is dropped then, and `*limit` tells which, kLimit*); the error of
  // the lookup of `path`, or B_NOT_A_DIRECTORY.
  status_t Watch(const char* path, Progress* progress, int32* limit)
      REQUIRES(NodeManager::GetDefault());
  // B_NO_INIT when no root is watched at `path`.
  status_t Unwatch(const char* path) REQUIRES(NodeManager::GetDefault());
  const std::vector<Root>& Roots() const { return fRoots; }

  // The changes under the directory at `path` (a root or a directory in
  // one) since `token`: "" asks for none (everything), "@<nanoseconds>"
  // asks since a time. B_NO_INIT when no whole root holds `path`; the
  // error that made its root lost.
  status_t Since(const char* path, const char* token, Changes* changes)
      REQUIRES(NodeManager::GetDefault());

  // The monitoring processor's hooks, around the application of each
  // record under the lock.
  void BeforeChange(const MonitoringRecord& record)
      REQUIRES(NodeManager::GetDefault());
  void AfterChange(const MonitoringRecord& record)
      REQUIRES(NodeManager::GetDefault());

  // The cached record of `node` was replaced by a different one read
  // again, without a notification, or `node` was watched again.
  void RecordChanged(Node* node) REQUIRES(NodeManager::GetDefault());

  const ChangeJournal& Journal() const { return fJournal; }
  ChangeJournal& Journal() { return fJournal; }
  int64 NodesHeld() const;

 private:
  Root* _RootAt(const node_ref& directory);
  // The root whose tree holds the absolute `path`, or nullptr.
  Root* _RootHolding(const std::string& path);
  // The path of `node` as the cache links it, from the root directory
  // through primary entries; a directory's own path by its identity when
  // that chain is broken. False when it has none.
  bool _PathOf(Node* node, std::string* path)
      REQUIRES(NodeManager::GetDefault());
  // The path of the directory `directory` names, when that is cached and
  // held by a root.
  bool _HeldPath(platform::dev_t device, platform::ino_t directory,
                 std::string* path) REQUIRES(NodeManager::GetDefault());
  void _Append(const std::string& path, uint8 flags);
  // Remembers `node` when it is cached unwatched: see fUnwatched.
  void _NoteUnwatched(Node* node);
  // Calls add(path relative to `asked`, kind) for each node of fUnwatched
  // below the directory at `asked`, forgetting those watched, gone or held
  // by no root now.
  template <typename Function>
  void _ForEachUnwatched(const std::string& asked, Function add)
      REQUIRES(NodeManager::GetDefault());
  // Reads whole, journaling their names, the directories of fWatchedAgain.
  void _HoldWatchedAgain() REQUIRES(NodeManager::GetDefault());
  // Reads `directory` and every directory below it whole; with `journal`,
  // every name found is journaled. False when a host limit (or another
  // error than a vanished directory) refused one: every root holding it
  // is lost.
  bool _Hold(Directory* directory, const std::string& path, bool journal)
      REQUIRES(NodeManager::GetDefault());
  void _Lose(const std::string& path, status_t error);
  // Makes the cache forget the tree under `top`, unless a root holds part
  // of it: what a refused root's reading took (descriptors, watches,
  // memory) is given back.
  void _Forget(const node_ref& top) REQUIRES(NodeManager::GetDefault());
  // Finds every root where the cache has it now, after a directory moved
  // or went; a root that moved starts a new part of the journal.
  void _Relocate() REQUIRES(NodeManager::GetDefault());
  // Reads the directory of the last created or moved name again when it is
  // no longer complete, and journals it whole.
  void _KeepComplete(platform::dev_t device, platform::ino_t directory)
      REQUIRES(NodeManager::GetDefault());

  std::vector<Root> fRoots;
  ChangeJournal fJournal;
  // The nodes found unwatched while a root's directories were read: no
  // change inside one is journaled, so each answer names it whole. Kept
  // while they are cached unwatched under a root; a since-query drops the
  // others.
  std::unordered_set<node_ref, NodeRefHash> fUnwatched;
  // Directories under a root watched again since the last since-query,
  // their names never read: read at the next one. Not at once: the
  // background re-read that watched them holds pointers to nodes that a
  // directory's reading may free.
  std::vector<node_ref> fWatchedAgain;
  // Set by BeforeChange for the move being applied: the moved name left a
  // place no root holds.
  bool fMovedIn = false;
};

// Nanoseconds since the epoch, now.
int64 journal_time();

#endif  // MANAGER_WATCHED_ROOTS_H
