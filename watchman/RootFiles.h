// The files of a watched root as the cache holds them, copied out for one
// Watchman query: built under the node manager's lock, matched and encoded
// after it is let go. The copies live as long as the query; the endpoint
// keeps nothing per file.
#ifndef WATCHMAN_ROOT_FILES_H
#define WATCHMAN_ROOT_FILES_H

#include <string>
#include <unordered_set>
#include <vector>

#include "manager/NodeManager.h"
#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

class Directory;
class Node;

namespace watchman {

class RootFiles {
 public:
  struct File {
    std::string name;  // relative to the query's base directory
    bool exists = true;
    // Named (created, moved in, removed) since the query's clock, rather
    // than only changed; for an existing file: new.
    bool named = false;
    // In the answer of the query's since-clock (every file of a fresh
    // instance).
    bool changed = false;
    platform::full_stat record = {};
    std::string target;  // a symbolic link's
  };

  // Names are relative to `base` (the root's path, or a directory in it,
  // absolute); the names listed in `ignoredDirectories` (relative to
  // `root`) are left out with all below them, and the contents of
  // `vcsDirectories` (relative to `root` too), not the directories.
  RootFiles(std::string root, std::string base,
            std::vector<std::string> ignoredDirectories,
            std::vector<std::string> vcsDirectories);

  // Every file below the base directory. The error of its lookup.
  status_t AddAll() REQUIRES(NodeManager::GetDefault());
  // The file at `relative`; for a directory (relative "" is the base), the
  // files in it and, `depth` levels further down, below it (0: the
  // directory's own names; negative: all). A missing file adds nothing.
  status_t AddPath(const std::string& relative, int32 depth)
      REQUIRES(NodeManager::GetDefault());
  // The file at `relative` whatever it is now: one that is gone is added
  // with `exists` false.
  void AddChanged(const std::string& relative, bool named)
      REQUIRES(NodeManager::GetDefault());

  std::vector<File>& Files() { return fFiles; }

  // Whether `relative` (to the base) is left out by the ignore rules.
  bool IsIgnored(const std::string& relative) const;

 private:
  void _Add(const std::string& relative, Node* node, bool named)
      REQUIRES(NodeManager::GetDefault());
  void _AddBelow(Directory* directory, const std::string& relative,
                 int32 depth) REQUIRES(NodeManager::GetDefault());
  std::string _Absolute(const std::string& relative) const;
  // The path relative to the root, of a path relative to the base.
  std::string _FromRoot(const std::string& relative) const;

  std::string fRoot;
  std::string fBase;
  std::string fBaseFromRoot;  // "" for the root itself
  std::unordered_set<std::string> fIgnored;
  std::unordered_set<std::string> fVcs;
  std::vector<File> fFiles;
};

}  // namespace watchman

#endif  // WATCHMAN_ROOT_FILES_H
