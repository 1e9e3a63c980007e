// The UTF-8 rules the codecs share: what a valid sequence is (no overlong
// forms, no surrogates, nothing above U+10FFFF) and how to write one.
#ifndef WATCHMAN_UTF8_H
#define WATCHMAN_UTF8_H

#include <string>
#include <string_view>

#include "platform/base/SupportDefs.h"

namespace watchman {

constexpr uint32 kReplacementCharacter = 0xfffd;

// The length of the valid UTF-8 sequence text starts with, or 0 when it
// does not start with one (or is empty).
size_t utf8_sequence_length(std::string_view text);

// Whether all of text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point below U+110000.
void append_utf8(uint32 codePoint, std::string* out);

}  // namespace watchman

#endif  // WATCHMAN_UTF8_H
