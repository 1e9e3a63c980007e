#ifndef CACHE_TEST_TREE_H
#define CACHE_TEST_TREE_H

#include <string>

#include "platform/base/SupportDefs.h"

class Entry;

// A fresh directory for one test, inside a directory of its own for the
// whole test process under $TMPDIR (or /tmp). Trees stay until the process
// ends, so that no inode of a cached node is freed and reused while
// notifications about it may still be queued; the process's directory is
// removed when all tests have run.
class TestTree {
 public:
  TestTree();

  // Canonical, so that every component of it is a real directory.
  const std::string& Root() const { return fRoot; }
  std::string Path(const std::string& relative) const;

  void MakeFile(const std::string& relative, const std::string& contents = "");
  void MakeDirectory(const std::string& relative);
  void MakeLink(const std::string& relative, const std::string& target);
  void Rename(const std::string& from, const std::string& to);

 private:
  std::string fRoot;
};

// Initialises the node manager once per process; later calls return the
// first result.
status_t init_node_manager();

// Walks an absolute path from the root's "." entry with Directory::FindEntry,
// following no symbolic link. REQUIRES: the node manager's lock.
status_t walk(const std::string& path, Entry** entry);

#endif  // CACHE_TEST_TREE_H
