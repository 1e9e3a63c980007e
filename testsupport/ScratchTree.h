// A scratch directory tree for a test on the real file system.
#ifndef TESTSUPPORT_SCRATCH_TREE_H
#define TESTSUPPORT_SCRATCH_TREE_H

#include <sys/types.h>

#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp) and the helpers that fill it.
// Its root is canonical, so that every component of it is a real directory
// and paths built from it equal the paths the system builds. Relative paths
// are taken from the root; "" names the root itself. A helper that fails
// adds a test failure that names the path and the error, and the test goes
// on.
class ScratchTree {
 public:
  // When the tree goes, with everything in it.
  enum Lifetime {
    // When the object is destroyed.
    kUntilDestroyed,
    // When the process that made it exits (a child process it forked
    // leaves it alone). For tests of a cache that may still hold the
    // tree's nodes or have notifications about them queued: while the tree
    // stays, none of its inode numbers is given to a later test's node.
    kUntilExit,
  };

  explicit ScratchTree(Lifetime lifetime = kUntilDestroyed);
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  // False when no directory could be made (a failure was added then).
  bool IsValid() const { return !fRoot.empty(); }
  const std::string& Root() const { return fRoot; }
  std::string Path(const std::string& relative = "") const;

  // A directory is made with its missing parents; a file is made or
  // truncated.
  void MakeDirectory(const std::string& relative) const;
  void MakeFile(const std::string& relative,
                const std::string& contents = "") const;
  // The links take their arguments in the order of symlink(2) and link(2):
  // what the link leads to first, the name to make last. MakeLink makes a
  // symbolic link at `relative` whose target is `target`, as given;
  // MakeHardLink gives the node at `existing` the name `relative`.
  void MakeLink(const std::string& target, const std::string& relative) const;
  void MakeHardLink(const std::string& existing,
                    const std::string& relative) const;
  void Rename(const std::string& from, const std::string& to) const;
  // Removes the node, a directory with everything in it.
  void Remove(const std::string& relative) const;
  // The contents of a file; "" when it cannot be read (a failure then).
  std::string ReadFile(const std::string& relative) const;

  enum FileType { kFile, kDirectory, kSymLink };
  // Makes nodes of `type` named `prefix`0, `prefix`1, ... in the directory
  // `relative` until the file system gives one the inode number `number`,
  // 500 tries at most, and then removes the others: each stays until then,
  // so that every try meets a number not tried yet. Gives the name, or
  // "" when the number did not come back: the test then cannot show what
  // it is about and skips with kInodeNumberNotReused, so that a run that
  // never exercised it says so.
  std::string ReuseInodeNumber(const std::string& relative, ino_t number,
                               FileType type,
                               const std::string& prefix) const;
  static constexpr const char* kInodeNumberNotReused =
      "the file system did not give the inode number to a new node";

 private:
  std::string fRoot;
  Lifetime fLifetime;
};

}  // namespace testsupport

#endif  // TESTSUPPORT_SCRATCH_TREE_H
