#include "wire/Protocol.h"

#include <cerrno>
#include <cstring>

#include "platform/base/Errors.h"

namespace {

// The name's offset, the name and its NUL, rounded up to a multiple of 4.
size_t padded_size(size_t nameOffset, size_t length) {
  return (nameOffset + length + 1 + 3) & ~size_t(3);
}

int32 record_size(size_t nameOffset, const char* name) {
  return int32(padded_size(nameOffset, strlen(name)));
}

}  // namespace

int32 get_dirent_size(const char* name) {
  return record_size(kDirentNameOffset, name);
}

int32 get_full_dirent_size(const char* name) {
  return record_size(kFullDirentNameOffset, name);
}

uint32 get_tree_directory_size(size_t length) {
  return uint32(padded_size(kTreeDirectoryPathOffset, length));
}

status_t tree_too_large_status() {
  return platform::status_from_errno(EMSGSIZE);
}
