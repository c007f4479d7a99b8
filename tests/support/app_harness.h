// The desktop program's state without its event loop: an engine on a data
// folder of the test's own, a shell application that is built but never
// run, and App registered with it, as the setup step leaves them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/context.h"
#include "app/shell/shell.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace bramblet::test {

// What the setup step leaves on a data folder: the engine, a shell built
// with the program's own context, and App registered with it.
inline void start_app(const std::filesystem::path& data, EventLog& log, EnginePtr& engine,
                      shell::AppHandle& handle, AppPtr& app) {
  engine = load_engine(data, log.sink());
  shell::Builder b;
  b.autostart_args = std::vector<std::string>{"--minimized"};
  handle = shell::build(std::move(b), generate_context());
  app = std::make_shared<App>(engine, nullptr);
  handle.manage(app);
}

struct AppHarness {
  // peers: {id, name} in stored order; a sync key only when key is set.
  explicit AppHarness(const std::filesystem::path& data,
                      const std::vector<std::pair<std::string, std::string>>& peers = {},
                      bool key = false) {
    Settings s = default_settings();
    for (auto& [id, name] : peers) s.peers.push_back(Peer{id, name, "linux", "", 0});
    if (key) s.sync_key = "ABCD-EFGH-IJKL";
    write_file(data / "settings.json", serialize_settings(s));
    start_app(data, log, engine, handle, app);
  }
  void online(const std::string& id) { (*engine->lan_presence.lock())[id].hello = mono_now(); }

  EventLog log;
  EnginePtr engine;
  shell::AppHandle handle;
  AppPtr app;
};

}  // namespace bramblet::test
