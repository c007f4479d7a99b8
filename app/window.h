// The window "main", the run events and second launches.
#pragma once

#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace bramblet {

// The window as it is created: "Bramblet", 940 by 660, at least 720 by 520,
// centred, showing index.html.
shell::WindowConfig main_window_config();

// Opens the window or brings it forward, from a short-lived thread so the
// caller never waits on the window's creation.
void open_main_window(const shell::AppHandle& app);
void show_main_window(const shell::AppHandle& app);

// Refuses the exit request that follows the last window's closing: the
// program stays in the tray. An exit with a code goes through.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
void on_window_event(const shell::AppHandle& app, const std::string& label,
                     shell::WindowEvent event);
void single_instance_callback(const shell::AppHandle& app, std::vector<std::string> args,
                              std::string cwd);

}  // namespace bramblet
