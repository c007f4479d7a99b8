// Login start: an XDG autostart entry that starts this executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramblet::shell {

// $XDG_CONFIG_HOME (when absolute) or ~/.config, then autostart/{name}.desktop.
std::optional<std::filesystem::path> autostart_entry_path(const std::string& name);

// One argument of an Exec line, quoted by the desktop-entry rules and escaped
// for the key's string value.
std::string desktop_exec_arg(std::string_view arg);
// The whole entry; nullopt when a text is not UTF-8.
std::optional<std::string> autostart_entry_text(const std::string& name, const std::string& comment,
                                                const std::string& exe,
                                                const std::vector<std::string>& args);

// Whether the desktop starts the entry at login, by the XDG autostart rules:
// the file exists, is a readable entry, and neither says Hidden=true nor
// X-GNOME-Autostart-enabled=false (the desktop's own switch writes those).
std::variant<bool, std::string> autostart_entry_enabled(const std::string& name);
// Error sentences on failure.
std::optional<std::string> write_autostart_entry(const std::string& name,
                                                 const std::string& comment,
                                                 const std::vector<std::string>& args);
std::optional<std::string> remove_autostart_entry(const std::string& name);

}  // namespace bramblet::shell
