// The clocks the Watchman endpoint answers: "c:<instance>:<generation>:
// <tick>:<sequence>", four decimal numbers in the places of Watchman's
// start time, process id, root number and ticks (its clients and tests take
// nothing else for a clock, and make an old clock by putting 0 or 1 in one
// of the first three). A clock is a position (`sequence`) in the change
// journal of one server instance (`instance`, the journal's), in one
// generation of the endpoint (a shutdown-server starts the next, so that
// clients that took it for a restart see a fresh instance; generations
// count from 2, so that no 0 or 1 is one). `tick` numbers the answer that
// gave it, so that two clocks asked one after the other differ, as
// Watchman's do, and so that a clock given before a root was unwatched and
// watched again is told from one given after (it answers a fresh
// instance).
#ifndef WATCHMAN_WATCHMAN_CLOCK_H
#define WATCHMAN_WATCHMAN_CLOCK_H

#include <string>

#include "platform/base/SupportDefs.h"

namespace watchman {

class WatchmanClock {
 public:
  uint64 instance = 0;
  uint64 tick = 0;
  uint64 generation = 0;
  uint64 sequence = 0;

  std::string Format() const;
  // False for a text that is no clock of this form (another server's, a
  // named cursor, a time).
  static bool Parse(const std::string& text, WatchmanClock* clock);
};

}  // namespace watchman

#endif  // WATCHMAN_WATCHMAN_CLOCK_H
