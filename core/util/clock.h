// The wall clock in milliseconds and the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace bramblet {

int64_t now_ms();
using MonoTime = std::chrono::steady_clock::time_point;
inline MonoTime mono_now() {
  return std::chrono::steady_clock::now();
}

}  // namespace bramblet
