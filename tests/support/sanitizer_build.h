// What the build's sanitizers change for tests. Clang tells through
// __has_feature, GCC (before 14) only through __SANITIZE_THREAD__ and
// __SANITIZE_ADDRESS__, so both are asked.
#pragma once

#include <chrono>

#if defined(__SANITIZE_THREAD__)
#define BRAMBLET_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRAMBLET_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define BRAMBLET_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRAMBLET_TEST_ASAN 1
#endif
#endif

namespace bramblet::test {

#if defined(BRAMBLET_TEST_TSAN) || defined(BRAMBLET_TEST_ASAN)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Instrumented programs start and run several times slower, and more so on a
// loaded machine: a harness's waits for them are this much longer.
inline constexpr int kWaitScale = kSanitized ? 4 : 1;

template <class Rep, class Period>
constexpr std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d) * kWaitScale;
}

}  // namespace bramblet::test
