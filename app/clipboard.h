// The clipboard watcher, sending the clipboard on request and taking a held
// clip.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "app/shell/shell.h"

namespace bramblet {

// Starts the thread "clipboard"; false when it did not start.
bool start_clipboard_watcher(const shell::AppHandle& app);

// Sends the current clipboard to the given devices: the number that accepted
// it, or one user-facing sentence.
std::variant<size_t, std::string> share_clipboard(const shell::AppHandle& app,
                                                  const std::vector<std::string>& ids);

// Writes the held clip to the clipboard; nothing when none is held.
void copy_held_clip(const shell::AppHandle& app);

}  // namespace bramblet
