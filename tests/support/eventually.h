// eventually(): polls a condition every 10 ms until it holds or the limit
// passes. Header-only.
#pragma once

#include <chrono>
#include <thread>

namespace brintle::testing {

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace brintle::testing
