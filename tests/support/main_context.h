// The default GLib main context driven from the test thread, which stands in
// for the GUI thread.
#pragma once

#include <glib.h>

#include <chrono>
#include <thread>

namespace bramblet::test {

// Runs the default main context on this thread until pred holds or the time
// is up; the last value of pred.
template <class P>
bool pump_until(P pred, int timeout_ms = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

// Runs the default main context on this thread for ms.
inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

}  // namespace bramblet::test
