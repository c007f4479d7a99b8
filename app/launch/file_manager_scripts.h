// "Send to {}" scripts in the file manager's scripts folder, one per paired
// device, each starting this program with "--send-to".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "core/settings.h"

namespace bramblet {

// Brings the scripts folder in line with the device list and the menu
// setting; rewrites it only when either changed. Never fails.
void refresh_nautilus_scripts(const shell::AppHandle& app);

// "{menu}|{id}={name};..." over the devices sorted by id.
std::string script_signature(bool explorer_menu, std::vector<Peer> peers);
// The script's file name: "Send to {}" with the device name cleaned of
// invisible characters, cut to 60 characters, trimmed, "/" made "-".
std::string script_file_name(const std::string& device_name);
// The script itself, for the executable's path and the device id.
std::string script_text(const std::string& executable, const std::string& id);
// $XDG_DATA_HOME, else $HOME/.local/share, joined with
// "nautilus/scripts/Send with Bramblet"; nullopt without either.
std::optional<std::filesystem::path> scripts_folder();

}  // namespace bramblet
