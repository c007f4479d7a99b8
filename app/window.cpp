/*
 * Describes the main window and reacts to the shell's run, window and second-launch events. Every
 * path here that shows the window goes through open_main_window, which calls show_main_window on a
 * new thread.
 */
#include "app/window.h"

#include "app/analytics_hooks.h"
#include "app/app_state.h"
#include "app/command_line.h"
#include "app/context.h"
#include "core/util/errors.h"
#include "core/util/threads.h"

namespace bramblet {

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = kMainWindow;
  w.title = kProductName;
  w.path = "index.html";
  w.width = 940;
  w.height = 660;
  w.min_width = 720;
  w.min_height = 520;
  w.center = true;
  return w;
}

void open_main_window(const shell::AppHandle& app) {
  shell::AppHandle h = app;
  // A 2 MiB stack and no name; failing to start the thread ends the program through fatal.
  if (!spawn_thread("", 2 * 1024 * 1024, [h] { show_main_window(h); }))
    fatal("failed to spawn thread");
}

void show_main_window(const shell::AppHandle& app) {
  // A creation error becomes a notification rather than a result, since nobody waits on this call.
  if (auto err = app.show_or_create_window(main_window_config()))
    app.notify("Bramblet could not open its window", *err);
}

void on_run_event(const shell::AppHandle&, shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::ExitRequested && !event.code) event.prevent_exit();
}

void on_window_event(const shell::AppHandle& app, const std::string&, shell::WindowEvent event) {
  // Any window's destruction counts; the label is ignored.
  if (event != shell::WindowEvent::Destroyed) return;
  // try_app_state gives nothing before setup has managed the App, and then no flush is asked for.
  if (AppPtr state = try_app_state(app)) request_flush(*state);
}

void single_instance_callback(const shell::AppHandle& app, std::vector<std::string> args,
                              std::string cwd) {
  // A launch that arrives while setup still runs is dropped.
  if (!try_app_state(app)) return;
  // Drops the program path, as set_launch_arguments does for the first launch.
  if (!args.empty()) args.erase(args.begin());
  if (handle_args(app, args, cwd)) open_main_window(app);
}

}  // namespace bramblet
