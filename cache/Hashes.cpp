#include "cache/Hashes.h"

uint32 string_hash(const char* name) {
  if (name == nullptr)
    return 0;
  uint32 h = 0;
  for (const char* p = name; *p != '\0'; p++) {
    // The high nibble is folded before the shift, so the last sum is returned
    // unfolded; bytes count as signed.
    uint32 g = h & 0xF0000000;
    if (g != 0)
      h ^= g >> 24;
    h = (h << 4) + static_cast<uint32>(static_cast<int32>(
                       static_cast<int8>(static_cast<unsigned char>(*p))));
  }
  return h;
}
