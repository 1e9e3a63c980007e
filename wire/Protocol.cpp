#include "wire/Protocol.h"

#include <cstring>

namespace {

// The name's offset, the name and its NUL, rounded up to a multiple of 4.
int32 record_size(size_t nameOffset, const char* name) {
  return int32((nameOffset + strlen(name) + 1 + 3) & ~size_t(3));
}

}  // namespace

int32 get_dirent_size(const char* name) {
  return record_size(kDirentNameOffset, name);
}

int32 get_full_dirent_size(const char* name) {
  return record_size(kFullDirentNameOffset, name);
}
