/*
 * Holds the process arguments and builds the shell's start-up. make_builder wires the
 * single-instance, command, window and setup handlers, and setup_app runs once on the GUI thread.
 * setup_app creates the engine and analytics and hands the App to the shell. It then creates the
 * tray, starts the network, refreshes the file manager scripts and the login entry, starts the
 * clipboard watcher, and last decides whether to show the window. Only a tray failure stops setup:
 * later steps report their own failures or drop them.
 */
#include "app/startup.h"

#include <cstdlib>

#include "app/analytics_hooks.h"
#include "app/assets_gen.h"
#include "app/clipboard_sync.h"
#include "app/command_line.h"
#include "app/commands/dispatch.h"
#include "app/context.h"
#include "app/engine_events.h"
#include "app/launch/file_manager_scripts.h"
#include "app/tray.h"
#include "app/window.h"
#include "core/history.h"
#include "core/network.h"
#include "core/paths.h"

namespace bramblet {

namespace {
std::vector<std::string> g_launch_args;
}  // namespace

void set_launch_arguments(int argc, char** argv) {
  // With argc 0 the range is empty; otherwise argv[0] is skipped, so "bramblet --minimized" stores
  // {"--minimized"}.
  g_launch_args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::vector<std::string> launch_arguments() {
  // Returned by value, so callers get their own copy of the stored list.
  return g_launch_args;
}

shell::Builder make_builder() {
  shell::Builder b;
  b.single_instance = [](shell::AppHandle app, std::vector<std::string> args, std::string cwd) {
    single_instance_callback(app, std::move(args), std::move(cwd));
  };
  b.autostart_args = std::vector<std::string>{"--minimized"};
  b.dialogs = true;
  b.notifications = true;
  b.command_handler = dispatch_command;
  b.window_handlers.push_back([](shell::AppHandle app, const std::string& label,
                                 shell::WindowEvent ev) { on_window_event(app, label, ev); });
  b.setup = [](shell::AppHandle app) { return setup_app(app); };
  return b;
}

std::string listen_failure_text(const std::string& system_error) {
  return "Could not listen on the network (" + system_error +
         "). Is the old Bramblet still running?";
}

void bring_up_network(const shell::AppHandle& handle, App& app, uint16_t port_base) {
  auto err = start_network(app.engine, port_base);
  // An empty result means listening worked, and nothing is recorded or shown.
  if (!err) return;
  std::string text = listen_failure_text(*err);
  record_error(app, "listen_failed", "engine");
  append_history(*app.engine, "error", text);
  handle.notify("Bramblet is not connected", text);
}

void refresh_login_start(const shell::AppHandle& handle) {
  // Login start names the executable that runs now (it may have moved). An
  // entry the user switched off stays off: it does not count as enabled.
  if (!getenv("BRAMBLET_DATA_DIR") && autostart_enabled(handle)) (void)handle.autostart_enable();
}

std::optional<std::string> setup_app(const shell::AppHandle& handle) {
  set_app_handle(handle);
  EnginePtr engine = load_engine(data_dir(), on_engine_event);
  auto analytics = start_analytics(data_dir(), handle.context().version);
  auto app = std::make_shared<App>(engine, analytics);
  // build_tray_menu reads this App through app_state, so the App is handed to the shell before the
  // tray is created.
  handle.manage(app);

  shell::AppHandle::TrayConfig tray;
  tray.id = kTrayId;
  tray.icon_png = kTrayIconPng;
  tray.tooltip = kProductName;
  tray.menu = build_tray_menu(handle);
  tray.on_menu = [](shell::AppHandle h, const std::string& id) { on_tray_menu_event(h, id); };
  // A tray failure ends setup here, before the network, scripts, login entry or watcher are
  // started.
  if (auto err = handle.create_tray(std::move(tray))) return err;

  bring_up_network(handle, *app, port_base_from_env());
  refresh_nautilus_scripts(handle);
  refresh_login_start(handle);
  (void)start_clipboard_watcher(handle);

  bool first_run_done = settings_snapshot(*engine).first_run_done;
  bool open = handle_args(handle, launch_arguments(), "");
  // The window opens when the arguments ask for it, or whatever they say while the first run is
  // not yet done.
  if (open || !first_run_done) open_main_window(handle);
  return std::nullopt;
}

}  // namespace bramblet
