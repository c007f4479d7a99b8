// The desktop program run in the test process itself: its folders and ports
// of the test's own, its page evaluated in the real window, and its own loop
// taking the test's steps once it is up.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/testing.h"
#include "app/tray.h"
#include "app/window.h"
#include "core/json.h"
#include "support/main_context.h"
#include "support/test_support.h"

namespace bramblet::test {

// The program in this process keeps everything below dir: its data folder,
// its settings and what GTK and WebKit store (recent files, caches); its
// ports from a free base. The base, 0 when none was free (then nothing runs).
inline uint16_t keep_program_in(const std::filesystem::path& dir) {
  setenv("BRAMBLET_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  std::filesystem::create_directories(dir / "cache");
  uint16_t base = free_port_base();
  if (base != 0) setenv("BRAMBLET_PORT_BASE", std::to_string(base).c_str(), 1);
  return base;
}

// What expr gives in the page of the window labelled label, "<no answer>" or
// "<error: ...>".
inline Json page_eval(const shell::AppHandle& h, const std::string& label,
                      const std::string& expr) {
  std::optional<shell::Outcome> out;
  shell::testing::evaluate(h, label, expr, [&](shell::Outcome o) { out = std::move(o); });
  if (!pump_until([&] { return out.has_value(); })) return "<no answer>";
  if (!out->ok) return "<error: " + out->value.get<std::string>() + ">";
  return out->value;
}

// Runs the program's loop on handle: watch sees each event after the program
// has, and once the program is ready steps runs in the loop, then the tray's
// "Quit" ends it. The loop's exit code.
inline int run_steps(shell::AppHandle handle,
                     const std::function<void(const shell::AppHandle&)>& steps,
                     const std::function<void(const shell::RunEvent&)>& watch = {}) {
  char arg0[] = "bramblet-test";
  char* argv[] = {arg0, nullptr};
  return shell::run_loop(handle, 1, argv, [&](shell::AppHandle h, shell::RunEvent& ev) {
    on_run_event(h, ev);
    if (watch) watch(ev);
    if (ev.kind == shell::RunEvent::Kind::Ready) {
      h.post([h, &steps] {
        steps(h);
        on_tray_menu_event(h, "quit");
      });
    }
  });
}

}  // namespace bramblet::test
