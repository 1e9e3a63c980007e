/*
 * Computes a directory record's length, padded to four bytes.
 */
#include "server/Protocol.h"

#include <cstring>

int32 get_dirent_size(const char* name) {
  return int32((kDirentNameOffset + strlen(name) + 1 + 3) & ~size_t(3));
}
