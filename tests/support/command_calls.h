// Page commands driven the way the page calls them: an App over an engine in
// a temporary folder, GUI commands answered at once, blocking ones answered
// after the test thread (the GUI thread here) has run the main loop.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/commands/dispatch.h"
#include "app/context.h"
#include "support/main_context.h"
#include "support/test_support.h"

namespace bramblet::test {

class CommandDriver {
 public:
  // The test thread becomes the GUI thread for as long as the driver lives.
  CommandDriver() { owner_ = g_main_context_acquire(g_main_context_default()); }
  ~CommandDriver() {
    if (owner_) g_main_context_release(g_main_context_default());
  }
  CommandDriver(const CommandDriver&) = delete;
  CommandDriver& operator=(const CommandDriver&) = delete;

  // An App over the engine of data_dir; dialogs on when the test drives the
  // choosers.
  void start(const std::filesystem::path& data_dir, bool dialogs = false) {
    engine = load_engine(data_dir, log.sink());
    start(engine, dialogs);
  }
  void start(EnginePtr e, bool dialogs = false) {
    engine = std::move(e);
    shell::Builder b;
    b.dialogs = dialogs;
    handle = shell::build(std::move(b), generate_context());
    app = std::make_shared<App>(engine, nullptr);
    handle.manage(app);
  }

  // Dispatches without waiting; the answer lands in the returned slot.
  std::shared_ptr<std::optional<shell::Outcome>> send(const std::string& name,
                                                      shell::CallBody body = Json::object()) {
    auto slot = std::make_shared<std::optional<shell::Outcome>>();
    shell::Responder r([slot](shell::Outcome o) { *slot = std::move(o); });
    bool handled = dispatch_command(shell::PageCall{name, std::move(body), r, handle});
    EXPECT_TRUE(handled) << name;
    return slot;
  }

  // Dispatches and runs the loop until the call is answered.
  shell::Outcome call(const std::string& name, shell::CallBody body = Json::object(),
                      int timeout_ms = 60000) {
    auto slot = send(name, std::move(body));
    if (!pump_until([&] { return slot->has_value(); }, timeout_ms))
      return shell::Outcome::failure("<no answer to " + name + ">");
    return **slot;
  }

  EventLog log;
  EnginePtr engine;
  shell::AppHandle handle;
  AppPtr app;

 private:
  bool owner_ = false;
};

// An outcome as one comparable text: "ok <json>" or "error <text>".
inline std::string show(const shell::Outcome& o) {
  return (o.ok ? "ok " + dump_compact(o.value) : "error " + o.value.get<std::string>());
}

}  // namespace bramblet::test
