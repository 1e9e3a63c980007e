#ifndef PLATFORM_MONITORING_PATH_H
#define PLATFORM_MONITORING_PATH_H

#include <string>

#include "platform/base/EntryRef.h"
#include "platform/base/NodeRef.h"

// An absolute path.
class BPath {
 public:
  BPath();
  explicit BPath(const char* path);

  // Takes an absolute path as it is; B_BAD_VALUE for null or relative.
  status_t SetTo(const char* path);
  // The path of the entry `ref` names. For the entry "." of a directory
  // this is the directory's current path, found by its identity, for every
  // directory this process has looked up with platform::lstat or watched;
  // B_ENTRY_NOT_FOUND for a directory the process does not know.
  status_t SetTo(const entry_ref* ref);
  void Unset();

  status_t InitCheck() const { return fStatus; }
  // nullptr unless initialised.
  const char* Path() const;

 private:
  std::string fPath;
  status_t fStatus;
};

namespace platform {

struct full_stat;

// lstat of `name` in `directory`, the directory found by its identity as
// BPath::SetTo finds it. A watched directory is reached through its
// descriptor, so a rename of the directory, or of one above it, after its
// path was found does not make the lookup fail or look elsewhere. The
// lookup counts for watch_node as any lstat does. Returns 0, or -1 with the
// status code in errno: B_ENTRY_NOT_FOUND also for a directory the process
// does not know, B_BAD_VALUE for a name that is empty or holds a "/".
// `followed`, when given, tells whether the directory was reached through
// its descriptor (else through its path, which may be gone or stale).
int lstat_in(const node_ref& directory, const char* name, full_stat* st,
             bool* followed = nullptr);

// Whether the entry `name` still leads to `node`, of the file type that
// the mode `fileType` tells (its S_IFMT bits; a node of another type
// under the inode number is a new node that was given the number). The name's
// directory is found by its identity, not by a path the caller holds: the
// moves of the directories above it may still be unreported, or happen
// during the look-up. A watched directory is reached through its
// descriptor; one that is not watched by its path, taken again when it
// changed during the look-up. False as well when the name cannot be
// looked up. Not remembered for watch_node.
bool name_leads_to(const entry_ref& name, const node_ref& node,
                   uint32 fileType);

}  // namespace platform

#endif  // PLATFORM_MONITORING_PATH_H
