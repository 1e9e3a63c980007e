/*
 * Reads, checks and writes UTF-8 one code point at a time. is_valid_utf8 steps through a text by
 * the lengths utf8_sequence_length returns, where 0 means invalid, and append_utf8 builds the same
 * forms from a number.
 */
#include "watchman/Utf8.h"

namespace watchman {

size_t utf8_sequence_length(std::string_view text) {
  if (text.empty())
    return 0;
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (first < 0x80)
    return 1;
  size_t length;
  uint32 lowest;
  uint32 codePoint;
  if ((first & 0xe0) == 0xc0) {
    length = 2;
    // The smallest code point that needs this length; anything lower is an overlong form, as c0
    // af, which decodes to 0x2f.
    lowest = 0x80;
    codePoint = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3;
    lowest = 0x800;
    codePoint = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4;
    lowest = 0x10000;
    codePoint = first & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads length bytes.
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; i++) {
    const unsigned char next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  if (codePoint < lowest || codePoint > 0x10ffff ||
      (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
    return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t length = utf8_sequence_length(text);
    if (length == 0)
      return false;
    // The length is at least 1 here, so the loop ends.
    text.remove_prefix(length);
  }
  return true;
}

void append_utf8(uint32 codePoint, std::string* out) {
  // Surrogates and numbers past the limit aren't refused here; the caller must keep them out.
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (codePoint >> 6)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else if (codePoint < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (codePoint >> 12)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (codePoint >> 18)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  }
}

}  // namespace watchman
