// Sends started from the tray: each runs on a thread of its own and reports
// by desktop notification, so the GUI thread never waits on the network.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "core/transfer/send.h"

namespace bramblet {

// Files or folders to one device; "Sent" or "Sending failed" at the end.
void spawn_send_files(const shell::AppHandle& app, const std::string& id,
                      std::vector<std::filesystem::path> paths);
void send_files_thread(const shell::AppHandle& app, const std::string& id,
                       const std::vector<std::filesystem::path>& paths);

// The clipboard to the devices; only a failure is shown ("Clipboard not sent").
void spawn_send_clipboard(const shell::AppHandle& app, std::vector<std::string> ids);
void send_clipboard_thread(const shell::AppHandle& app, const std::vector<std::string>& ids);

// The notification that closes a tray send of files: {title, body}.
std::pair<std::string, std::string> send_files_notice(const SendFilesResult& result);

}  // namespace bramblet
