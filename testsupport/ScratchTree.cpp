/*
 * Builds throwaway directory trees with mkdtemp and fills them through std::filesystem, streams
 * and POSIX calls, turning errors of the helpers into non-fatal test failures. The constructor
 * settles fRoot once, and the helpers reach their nodes through Path(), which puts the root in
 * front. A tree kept until exit lies inside one directory shared by the process, whose static
 * owner removes it, while other trees are removed by their own destructor. Cleanup ignores errors,
 * unlike the helpers.
 */
#include "testsupport/ScratchTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Makes a fresh directory `parent`/`name`-XXXXXX; its canonical path, or ""
// after adding a failure.
std::string make_unique_directory(const std::string& parent,
                                  const char* name) {
  // mkdtemp overwrites the X's in place, so the pattern must be a writable string; afterwards it
  // holds the real name.
  std::string pattern = parent + "/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a scratch directory " << pattern << ": "
                  << strerror(errno);
    return std::string();
  }
  std::error_code error;
  // Resolving has to follow mkdtemp, since fs::canonical needs a path that exists.
  fs::path canonical = fs::canonical(pattern, error);
  if (error) {
    ADD_FAILURE() << "cannot resolve " << pattern << ": " << error.message();
    return std::string();
  }
  return canonical.string();
}

std::string temporary_directory() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would begin at "/".
  return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

// The directory that holds this process's kUntilExit trees: made on first
// use, removed when the process that made it exits. A forked child that
// exits runs this destructor too, and must leave its parent's trees alone.
class ProcessDirectory {
 public:
  static const std::string& Path() {
    // Built on the first call only, so a later change of TMPDIR does not move it.
    static ProcessDirectory sDirectory;
    return sDirectory.fPath;
  }

 private:
  ProcessDirectory()
      : fPath(make_unique_directory(temporary_directory(), "ostrevel-test")),
        fOwner(getpid()) {}
  ~ProcessDirectory() {
    std::error_code error;
    if (!fPath.empty() && getpid() == fOwner)
      fs::remove_all(fPath, error);
  }

  std::string fPath;
  pid_t fOwner;
};

// Adds a failure naming `what` and `path` when `error` is set.
void check(const std::error_code& error, const char* what,
           const std::string& path) {
  if (error)
    ADD_FAILURE() << "cannot " << what << " " << path << ": "
                  << error.message();
}

}  // namespace

ScratchTree::ScratchTree(Lifetime lifetime) : fLifetime(lifetime) {
  if (lifetime == kUntilExit) {
    const std::string& parent = ProcessDirectory::Path();
    // With an empty parent the pattern would become "/tree-XXXXXX", so fRoot stays empty and
    // IsValid() gives false.
    if (!parent.empty())
      fRoot = make_unique_directory(parent, "tree");
  } else {
    fRoot = make_unique_directory(temporary_directory(), "ostrevel-test");
  }
}

ScratchTree::~ScratchTree() {
  std::error_code error;
  if (fLifetime == kUntilDestroyed && !fRoot.empty())
    fs::remove_all(fRoot, error);
}

std::string ScratchTree::Path(const std::string& relative) const {
  // "" gets no trailing slash, so the result equals Root() exactly.
  return relative.empty() ? fRoot : fRoot + "/" + relative;
}

void ScratchTree::MakeDirectory(const std::string& relative) const {
  std::error_code error;
  fs::create_directories(Path(relative), error);
  check(error, "make the directory", Path(relative));
}

void ScratchTree::MakeFile(const std::string& relative,
                           const std::string& contents) const {
  std::ofstream file(Path(relative), std::ios::binary | std::ios::trunc);
  file << contents;
  // Closing flushes the buffered contents, so the check below sees late write errors as well as a
  // failed open.
  file.close();
  if (!file)
    ADD_FAILURE() << "cannot write the file " << Path(relative);
}

void ScratchTree::MakeLink(const std::string& target,
                           const std::string& relative) const {
  std::error_code error;
  // The target bypasses Path(): "b/f" linked at "a/l" is resolved from the link's own directory
  // and leads to a/b/f under the root.
  fs::create_symlink(target, Path(relative), error);
  check(error, "make the link", Path(relative));
}

void ScratchTree::MakeHardLink(const std::string& existing,
                               const std::string& relative) const {
  std::error_code error;
  fs::create_hard_link(Path(existing), Path(relative), error);
  check(error, "make the hard link", Path(relative));
}

void ScratchTree::Rename(const std::string& from, const std::string& to) const {
  std::error_code error;
  fs::rename(Path(from), Path(to), error);
  check(error, "rename", Path(from));
}

void ScratchTree::Remove(const std::string& relative) const {
  std::error_code error;
  // A missing path is no error for remove_all, and a symbolic link is removed without touching its
  // target.
  fs::remove_all(Path(relative), error);
  check(error, "remove", Path(relative));
}

std::string ScratchTree::ReadFile(const std::string& relative) const {
  std::ifstream file(Path(relative), std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read the file " << Path(relative);
    return std::string();
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::string ScratchTree::ReuseInodeNumber(const std::string& relative,
                                          ino_t number, FileType type,
                                          const std::string& prefix) const {
  const std::string directory = relative.empty() ? "" : relative + "/";
  for (int i = 0; i < 500; i++) {
    std::string name = prefix + std::to_string(i);
    std::string path = Path(directory + name);
    int made;
    if (type == kFile) {
      // O_EXCL refuses a name already there, whose old inode would otherwise be taken for a new
      // one; mkdir and symlink refuse it by themselves.
      int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                      0644);
      made = fd >= 0 ? ::close(fd) : -1;
    } else if (type == kDirectory) {
      made = ::mkdir(path.c_str(), 0755);
    } else {
      made = ::symlink(("target" + std::to_string(i)).c_str(), path.c_str());
    }
    struct ::stat st;
    // lstat examines a link itself; stat would follow it to a target that need not exist.
    if (made != 0 || ::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot make " << path << ": " << strerror(errno);
      return std::string();
    }
    // If prefix "n" matches at i = 3, n0 to n2 are removed and "n3" is returned, without the
    // directory part.
    if (st.st_ino == number) {
      for (int j = 0; j < i; j++)
        Remove(directory + prefix + std::to_string(j));
      return name;
    }
  }
  // Running out of tries adds no failure here; the empty name leaves the decision to the caller.
  for (int j = 0; j < 500; j++)
    Remove(directory + prefix + std::to_string(j));
  return std::string();
}

}  // namespace testsupport
