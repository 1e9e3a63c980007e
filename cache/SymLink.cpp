#include "cache/SymLink.h"

#include <cerrno>

#include "cache/Entry.h"

namespace {

// The longest target that is read; a longer one is cut to this length.
constexpr size_t kMaxTargetLength = 1024;

}  // namespace

SymLink::SymLink(const platform::full_stat& st)
    : Node(st) {
}

SymLink::~SymLink() {
}

status_t SymLink::SetTo(Entry* entry) {
  status_t error = Node::SetTo(entry);
  if (error != B_OK)
    return error;
  return ReadTarget(entry);
}

status_t SymLink::ReadTarget(Entry* entry) {
  std::string path;
  status_t error = entry->GetPath(path);
  if (error != B_OK)
    return error;
  // One byte more than is asked for, for the terminating NUL.
  char buffer[kMaxTargetLength + 1];
  ssize_t length = platform::readlink(path.c_str(), buffer, kMaxTargetLength);
  if (length < 0)
    return errno;
  buffer[length] = '\0';
  fTarget = buffer;
  return B_OK;
}
