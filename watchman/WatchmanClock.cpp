#include "watchman/WatchmanClock.h"

#include <charconv>
#include <cstdio>

namespace watchman {

namespace {

// One field of decimal digits followed by `end` (or the text's end for
// '\0'); advances `at` past both.
bool parse_field(const char*& at, const char* last, char end, uint64* value) {
  auto [next, error] = std::from_chars(at, last, *value, 10);
  if (error != std::errc() || next == at)
    return false;
  if (end == '\0' ? next != last : (next == last || *next != end))
    return false;
  at = end == '\0' ? next : next + 1;
  return true;
}

}  // namespace

std::string WatchmanClock::Format() const {
  char text[96];
  snprintf(text, sizeof(text), "c:%llu:%llu:%llu:%llu",
           (unsigned long long)instance, (unsigned long long)generation,
           (unsigned long long)tick, (unsigned long long)sequence);
  return text;
}

bool WatchmanClock::Parse(const std::string& text, WatchmanClock* clock) {
  if (text.size() < 2 || text[0] != 'c' || text[1] != ':')
    return false;
  const char* at = text.data() + 2;
  const char* last = text.data() + text.size();
  WatchmanClock parsed;
  if (!parse_field(at, last, ':', &parsed.instance) ||
      !parse_field(at, last, ':', &parsed.generation) ||
      !parse_field(at, last, ':', &parsed.tick) ||
      !parse_field(at, last, '\0', &parsed.sequence)) {
    return false;
  }
  *clock = parsed;
  return true;
}

}  // namespace watchman
