#include "cache/SymLink.h"

#include <cerrno>

#include "cache/Entry.h"

const size_t kMaxSymlinkTargetLength = 4095;

SymLink::SymLink(const platform::full_stat& st)
    : Node(st) {
}

SymLink::~SymLink() {
}

status_t SymLink::SetTo(Entry* entry, const found_place* found) {
  status_t error = Node::SetTo(entry, found);
  if (error != B_OK)
    return error;
  return ReadTarget(entry);
}

status_t SymLink::ReadTarget(Entry* entry) {
  std::string path;
  status_t error = entry->GetPath(path);
  if (error != B_OK)
    return error;
  // One byte more is asked for than a target may have, so that a longer
  // one shows; a cut target could name another node.
  char buffer[kMaxSymlinkTargetLength + 1];
  ssize_t length = platform::readlink(path.c_str(), buffer, sizeof(buffer));
  if (length < 0)
    return errno;
  if (size_t(length) > kMaxSymlinkTargetLength)
    return B_NAME_TOO_LONG;
  fTarget.assign(buffer, length);
  return B_OK;
}
