// The clipboard between devices: the watcher that sends new content by
// itself, sending the clipboard on request and taking a held clip.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "app/clipboard.h"
#include "app/shell/shell.h"

namespace bramblet {

// Starts the thread "clipboard"; false when it did not start.
bool start_clipboard_watcher(const shell::AppHandle& app);

// Body of the thread "clipboard": watches the clipboard for the life of the
// process and sends new content when automatic sending is on.
void clipboard_thread(const shell::AppHandle& app);

// Body of one automatic send: the engine sends and records failures itself.
void auto_send_thread(AppPtr app, const Clip& clip, const std::vector<std::string>& ids);

// Sends the current clipboard to the given devices: the number that accepted
// it, or one user-facing sentence.
std::variant<size_t, std::string> share_clipboard(const shell::AppHandle& app,
                                                  const std::vector<std::string>& ids);

// Writes the held clip to the clipboard; nothing when none is held. Called on
// the GUI thread: the write itself runs on a blocking worker.
void copy_held_clip(const shell::AppHandle& app);

}  // namespace bramblet
