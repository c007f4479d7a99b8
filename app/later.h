// Start-up calls into parts of the desktop program that come with their own
// modules (command line, file-manager scripts, clipboard watcher). Each does
// the least that keeps start-up whole until its module replaces it.
#pragma once

#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace bramblet {

// The launch arguments (without the program path); true when the window
// should open or come forward. For now: "--minimized" and "--send-to" keep
// the window shut, anything else opens it.
bool handle_args(const shell::AppHandle& app, const std::vector<std::string>& args,
                 const std::string& base);

// Brings the file-manager scripts in line with the device list.
void refresh_nautilus_scripts(const shell::AppHandle& app);

// Starts the thread "clipboard"; false when it did not start.
bool start_clipboard_watcher(const shell::AppHandle& app);

}  // namespace bramblet
