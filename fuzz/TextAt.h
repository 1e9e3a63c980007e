// What the fuzz targets' models of the replies share: reading a
// NUL-terminated text of the wire without reading past its room.
#ifndef FUZZ_TEXT_AT_H
#define FUZZ_TEXT_AT_H

#include <string>

#include "platform/base/SupportDefs.h"

// The NUL-terminated text at `at` into `*text`, if its NUL lies before
// `end`; `*text` is left alone otherwise.
inline bool text_at(const uint8* at, const uint8* end, std::string* text) {
  for (const uint8* c = at; c < end; c++) {
    if (*c == '\0') {
      text->assign(reinterpret_cast<const char*>(at), c - at);
      return true;
    }
  }
  return false;
}

#endif  // FUZZ_TEXT_AT_H
