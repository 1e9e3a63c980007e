#ifndef CACHE_SYM_LINK_H
#define CACHE_SYM_LINK_H

#include <string>

#include "cache/Node.h"

// The longest target a link may have on this host; every target is kept
// whole.
extern const size_t kMaxSymlinkTargetLength;

// A cached symbolic link: a node that also holds its target, read once when
// it is set up.
class SymLink : public Node {
 public:
  explicit SymLink(const platform::full_stat& st);
  virtual ~SymLink();

  status_t SetTo(Entry* entry, const found_place* found = nullptr) override
      REQUIRES(NodeManager::GetDefault());
  // Reads the target again, through `entry`'s path: for a link found again
  // under an inode number that may since have been given to another link.
  status_t ReadTarget(Entry* entry) REQUIRES(NodeManager::GetDefault());

  // Never null; empty until a successful SetTo.
  const char* GetTarget() const { return fTarget.c_str(); }

 private:
  std::string fTarget;
};

#endif  // CACHE_SYM_LINK_H
