// The clocks the Watchman endpoint answers: "c:<instance>:<generation>:
// <sequence>", a position in the change journal of one server instance, in
// one generation of the endpoint (a shutdown-server starts the next, so
// that clients that took it for a restart see a fresh instance).
#ifndef WATCHMAN_WATCHMAN_CLOCK_H
#define WATCHMAN_WATCHMAN_CLOCK_H

#include <string>

#include "platform/base/SupportDefs.h"

namespace watchman {

class WatchmanClock {
 public:
  uint64 instance = 0;
  uint64 generation = 0;
  uint64 sequence = 0;

  std::string Format() const;
  // False for a text that is no clock of this form (another server's, a
  // named cursor, a time).
  static bool Parse(const std::string& text, WatchmanClock* clock);
};

}  // namespace watchman

#endif  // WATCHMAN_WATCHMAN_CLOCK_H
