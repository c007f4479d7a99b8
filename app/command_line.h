// The launch arguments: "--minimized", "--send-to ID FILE" batches, and paths
// staged for the page.
#pragma once

#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace bramblet {

// The launch arguments (without the program path); true when the window
// should open or come forward.
bool handle_args(const shell::AppHandle& app, const std::vector<std::string>& args,
                 const std::string& base);

}  // namespace bramblet
