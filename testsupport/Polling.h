// Bounded polls for tests that wait for another thread or process: a wait
// for something asynchronous polls the condition and gives up after a
// limit, never sleeps a fixed time.
#ifndef TESTSUPPORT_POLLING_H
#define TESTSUPPORT_POLLING_H

#include <chrono>
#include <thread>

namespace testsupport {

// How long a test waits for something that should happen soon. Long, so
// that a loaded machine or a sanitizer build does not fail a sound test.
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);

// Polls `condition` every `pause` until it holds (true) or `limit` has
// passed (false).
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = kPatience,
                std::chrono::microseconds pause = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// True if `condition` stays false for all of `window`: the check that
// something does not happen, as far as a test can tell.
template <typename Condition>
bool stays_false(Condition condition,
                 std::chrono::milliseconds window =
                     std::chrono::milliseconds(100)) {
  auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    if (condition())
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport

#endif  // TESTSUPPORT_POLLING_H
