// The tray icon's menu and its clicks.
#pragma once

#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace bramblet {

inline constexpr const char* kTrayId = "main";

// The menu from the live state: the status line, a submenu per online device
// (an "(offline)" row for the others), "Send clipboard to all", the held
// clip, "Pause clipboard sync", "Open Bramblet", "Quit".
std::vector<shell::MenuItem> build_tray_menu(const shell::AppHandle& app);
shell::MenuItem pause_menu_item(const shell::AppHandle& app, bool checked);
// Rebuilds the menu on the GUI thread; every failure leaves the old menu.
void refresh_tray(const shell::AppHandle& app);
void on_tray_menu_event(const shell::AppHandle& app, const std::string& id);
void on_tray_icon_event(const shell::AppHandle& app, shell::TrayIconEvent event);
// A native chooser (one folder, or several files) whose choice goes to
// spawn_send_files; a cancelled chooser does nothing.
void pick_and_send(const shell::AppHandle& app, const std::string& id, bool folder);

// The status line: "Set up a sync key to start", "No devices online",
// "1 device online", "{} devices online".
std::string tray_status_line(bool has_key, size_t online);

}  // namespace bramblet
