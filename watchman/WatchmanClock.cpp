/*
 * Writes a clock as \"c:\" and three numbers, the first in hex, and reads that form back.
 */
#include "watchman/WatchmanClock.h"

#include <charconv>
#include <cstdio>

namespace watchman {

namespace {

// One field of digits in `base`, followed by `end` (or the text's end for
// '\0'); advances `at` past both.
bool parse_field(const char*& at, const char* last, int base, char end,
                 uint64* value) {
  // For an unsigned value from_chars takes no sign, space or \"0x\", and reports a number too
  // large for 64 bits as an error.
  auto [next, error] = std::from_chars(at, last, *value, base);
  if (error != std::errc() || next == at)
    return false;
  if (end == '\0' ? next != last : (next == last || *next != end))
    return false;
  at = end == '\0' ? next : next + 1;
  return true;
}

}  // namespace

std::string WatchmanClock::Format() const {
  // The longest text is 2 + 16 + 1 + 20 + 1 + 20 characters and a NUL, 61 bytes.
  char text[80];
  snprintf(text, sizeof(text), "c:%016llx:%llu:%llu",
           (unsigned long long)instance, (unsigned long long)generation,
           (unsigned long long)sequence);
  return text;
}

bool WatchmanClock::Parse(const std::string& text, WatchmanClock* clock) {
  if (text.size() < 2 || text[0] != 'c' || text[1] != ':')
    return false;
  const char* at = text.data() + 2;
  const char* last = text.data() + text.size();
  WatchmanClock parsed;
  // Each call starts where the last one stopped, so the order is fixed. The results go to a local,
  // and a failure leaves *clock unchanged.
  if (!parse_field(at, last, 16, ':', &parsed.instance) ||
      !parse_field(at, last, 10, ':', &parsed.generation) ||
      !parse_field(at, last, 10, '\0', &parsed.sequence)) {
    return false;
  }
  *clock = parsed;
  return true;
}

}  // namespace watchman
