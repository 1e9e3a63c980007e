// Bounded polls for tests that wait for another thread or process.
#ifndef PLATFORM_BASE_TEST_POLLING_H
#define PLATFORM_BASE_TEST_POLLING_H

#include <chrono>
#include <thread>

namespace platform {
namespace testing {

constexpr auto kPatience = std::chrono::seconds(20);

// Polls `condition` until it holds or the patience runs out.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True if `condition` stays false for a short window.
template <typename Condition>
bool stays_false(Condition condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < end) {
    if (condition())
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing
}  // namespace platform

#endif  // PLATFORM_BASE_TEST_POLLING_H
