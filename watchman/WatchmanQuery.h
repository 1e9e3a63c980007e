// One Watchman query: its generators (since, suffix, glob, path, all
// files), relative_root, since, empty_on_fresh_instance, dedup_results,
// sync_timeout, the expression and the fields (docs/watchman.md). Collect
// copies the files out of the cache under the node manager's lock; Render
// matches and renders them after it is let go.
#ifndef WATCHMAN_WATCHMAN_QUERY_H
#define WATCHMAN_WATCHMAN_QUERY_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "manager/NodeManager.h"
#include "manager/WatchedRoots.h"
#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"
#include "watchman/QueryExpression.h"
#include "watchman/QueryFields.h"
#include "watchman/RootFiles.h"
#include "watchman/WatchmanClock.h"

namespace watchman {

class WatchmanQuery {
 public:
  // The sync_timeout of a query that gives none (milliseconds).
  static constexpr int64 kDefaultSyncTimeout = 60000;

  ~WatchmanQuery();
  WatchmanQuery(const WatchmanQuery&) = delete;
  WatchmanQuery& operator=(const WatchmanQuery&) = delete;

  // `instance` names the server instance and endpoint generation whose
  // clocks the query's since terms are read against, and, by its tick, the
  // earliest clock that still names a position of the root (a clock of
  // before the root's last watch here answers a fresh instance).
  explicit WatchmanQuery(const WatchmanClock& instance);

  // Reads `queryObject`, a query's object of terms; false, with Watchman's
  // message in *error ("failed to parse query: ..."), for one it cannot answer.
  bool Parse(const PduValue& queryObject, std::string* error);

  // Whether it waits for the changes completed before it (sync_timeout
  // not 0).
  bool Syncs() const { return fSyncTimeout != 0; }
  // Replaces the since clock (a subscription's next answer).
  void SetSince(const std::string& clock);

  // The files the generators give under the watched root at `root`, as
  // of `now` (the journal's position). False with *error when the root is
  // not held whole or the relative_root is no directory in it.
  bool Collect(const std::string& root, const WatchmanClock& now,
               std::string* error) REQUIRES(NodeManager::GetDefault());

  // The answer's clock, is_fresh_instance and files, into `reply`.
  void Render(PduValue* reply);
  // How many files Render put in the answer.
  size_t Answered() const { return fAnswered; }

  // The root's settings from its .watchmanconfig (ignore_dirs,
  // ignore_vcs), read once per query outside the lock.
  void SetIgnored(std::vector<std::string> ignoredDirectories,
                  std::vector<std::string> vcsDirectories);

 private:
  struct PathGenerator {
    std::string path;
    int32 depth;
  };

  bool _ParseSince(const PduValue& value, std::string* error);
  bool _ParseGenerators(const PduValue& queryObject, std::string* error);
  // The files of the since-answer `changes`, each directory made, moved
  // or removed with the files below it.
  void _AddChanges(const WatchedRoots::Changes& changes, RootFiles& files)
      REQUIRES(NodeManager::GetDefault());
  // The error of a lookup of the query's base directory `base` in `root`.
  std::string _ResolveError(const std::string& root, const std::string& base,
                            status_t status) const;
  // The token of the since-query the clock asks.
  std::string _SinceToken() const;
  // What the expression and the fields see of `file`.
  void _Describe(const RootFiles::File& file, QueryFile* entry) const;

  const WatchmanClock fInstance;
  PduValue fSpec;
  std::string fRelativeRoot;
  bool fHasSince = false;
  std::string fSinceClock;   // a "c:" clock
  int64 fSinceTime = -1;     // or a time: seconds since the epoch
  bool fEmptyOnFresh = false;
  bool fDedup = false;
  int64 fSyncTimeout = kDefaultSyncTimeout;
  std::vector<std::string> fSuffixes;
  std::vector<std::string> fGlobs;
  bool fGlobIncludesDotFiles = false;
  bool fHasPaths = false;
  std::vector<PathGenerator> fPaths;
  QueryExpression fExpression;
  QueryFields fFields;
  std::vector<std::string> fIgnored;
  std::vector<std::string> fVcs = {".git", ".hg", ".svn"};

  // What Collect found.
  WatchmanClock fClock;
  bool fFresh = false;
  // Whether the answer is the journal's since a clock of this instance,
  // and that clock's position.
  bool fSinceKnown = false;
  uint64 fSinceSequence = 0;
  // The earliest clock of this instance that a since term gives, and,
  // for a query without a since generator, what the journal answered since
  // it: each file named then, and whether it was created, moved in or
  // removed rather than changed.
  bool fTermSince = false;
  uint64 fTermSinceSequence = 0;
  bool fTermKnown = false;
  std::unordered_map<std::string, bool> fTermChanged;
  std::vector<RootFiles::File> fFiles;
  // The files of the walk of all files, which the suffix and glob
  // generators filter: the since generator's come before them, the path
  // generator's after.
  size_t fWalkedFrom = 0;
  size_t fWalkedTo = 0;
  size_t fAnswered = 0;
};

}  // namespace watchman

#endif  // WATCHMAN_WATCHMAN_QUERY_H
