// The launch arguments: "--minimized", "--send-to ID FILE" batches, and paths
// staged for the page.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/shell/shell.h"

namespace bramblet {

// The launch arguments (without the program path); true when the window
// should open or come forward. base is the launch's working directory, empty
// for the first launch.
bool handle_args(const shell::AppHandle& app, const std::vector<std::string>& args,
                 const std::string& base);

// An absolute argument as it is; any other joined to base, or left relative
// when base is empty.
std::filesystem::path resolve_path(const std::string& base, const std::string& arg);

// The arguments that name something on disk (links followed), resolved, in
// order; options and arguments that are not UTF-8 are dropped.
std::vector<std::filesystem::path> launch_paths(const std::vector<std::string>& args,
                                                const std::string& base);

// One "--send-to" batch: waits until a second passes without a new file for
// the device, then sends them together and reports by notification.
void send_batch_thread(const shell::AppHandle& handle, const AppPtr& app, const std::string& id);

// How a batch is named in its notifications: the one path's name, or
// "{} items".
std::string batch_description(const std::vector<std::filesystem::path>& paths);

}  // namespace bramblet
