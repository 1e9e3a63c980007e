/*
 * Writes arbitrary bytes as a JSON string in a single pass. ASCII is copied or escaped byte by
 * byte, while a byte from 0x80 up is first tested as the start of a UTF-8 sequence, which is
 * copied whole when valid. A failed test consumes one byte only, so scanning resumes at the very
 * next one.
 */
#include "client/Json.h"

#include <cstdio>

namespace ostrevel {

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

// The length of the valid UTF-8 sequence at `bytes[0]`, or 0 when none
// starts there. Overlong forms, encoded surrogates and code points beyond
// U+10FFFF are not valid.
size_t utf8_sequence_length(std::string_view bytes) {
  const unsigned char lead = bytes[0];
  size_t length;
  // Bounds for the second byte only. 0xe0 raises `low` to reject overlong forms, and 0xed lowers
  // `high` to reject surrogates: ed a0 80 fails because a0 > 9f.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      low = 0xa0;
    else if (lead == 0xed)
      high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      low = 0x90;
    else if (lead == 0xf4)
      high = 0x8f;
  } else {
    return 0;
  }
  // Must precede the reads below, as a sequence may be cut off by the end of the input.
  if (bytes.size() < length)
    return 0;
  const unsigned char second = bytes[1];
  if (second < low || second > high)
    return 0;
  for (size_t i = 2; i < length; i++) {
    if (!is_continuation(bytes[i]))
      return 0;
  }
  return length;
}

void append_escape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  snprintf(escape, sizeof(escape), format, value);
  out += escape;
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      append_escape(out, "\\u%04x", c);
    } else if (c < 0x80) {
      out += char(c);
    } else {
      size_t length = utf8_sequence_length(bytes.substr(i));
      if (length == 0) {
        append_escape(out, "\\udc%02x", c);
      } else {
        out.append(bytes.substr(i, length));
        i += length;
        continue;
      }
    }
    i++;
  }
  out += '"';
}

}  // namespace ostrevel
