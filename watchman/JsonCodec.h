// JSON as Watchman speaks it: one value per PDU, sent on one line, and an
// indented form for people.
#ifndef WATCHMAN_JSON_CODEC_H
#define WATCHMAN_JSON_CODEC_H

#include <string>
#include <string_view>

#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"

namespace watchman {

class JsonCodec {
public:
  // Arrays and objects nest at most this deep unless a caller asks for
  // less; a deeper value is refused before it can exhaust the stack.
  static constexpr int kMaxDepth = 128;

  // Decodes the one JSON value that text holds, with white space allowed
  // around it. Strict: strings must be valid UTF-8 and \u escapes pair
  // their surrogates; numbers without fraction or exponent are integers
  // and must fit in 64 bits; anything else (a trailing comma, a second
  // value, a bare word) is B_BAD_DATA with a reason in *error that names
  // the byte offset. *value is written only on B_OK.
  static status_t Decode(std::string_view text, PduValue* value,
                         std::string* error, int maxDepth = kMaxDepth);

  // Appends the compact form (no white space, no newline: the wire form
  // ends a PDU with '\n' itself). Strings are written as UTF-8 with the
  // escapes JSON requires; a byte string that is not valid UTF-8 has each
  // invalid byte written as U+FFFD. A real is written with 17 significant
  // digits and keeps a '.' or an exponent; NaN and infinities, which JSON
  // cannot hold, are written as null.
  static void Encode(const PduValue& value, std::string* out);
  // Appends the indented form that Watchman's command line prints: four
  // spaces a level, ": " after keys, no newline at the end.
  static void EncodePretty(const PduValue& value, std::string* out);
};

}  // namespace watchman

#endif  // WATCHMAN_JSON_CODEC_H
