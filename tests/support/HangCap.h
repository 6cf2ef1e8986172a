#pragma once

#include <chrono>
#include <thread>

namespace marquelle::testing {

// How long a test waits for something bound to happen before it calls the wait a hang. Tests
// wait for the condition itself and go on the moment it holds; this cap only ends a wait for a
// condition that never comes. It is generous and the same everywhere because a machine loaded
// several times over its cores (a parallel test run beside other builds) slows every step alike.
inline constexpr std::chrono::seconds kHangCap{120};
inline constexpr int kHangCapSeconds = static_cast<int>(kHangCap.count());

// Waits for `predicate` to hold and returns as soon as it does; false only when it has not
// within `limit` (a hang).
template <typename Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds limit = kHangCap) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace marquelle::testing
