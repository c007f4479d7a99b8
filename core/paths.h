// Where things live (the data directory, the default download folder) and
// whole-file reads and atomic writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/errors.h"

namespace bramblet {

// BRAMBLET_DATA_DIR, else $XDG_CONFIG_HOME (absolute) or ~/.config, joined
// with "Bramblet".
std::filesystem::path data_dir();

// $XDG_CONFIG_HOME when absolute, else ~/.config; nullopt without a home.
std::optional<std::filesystem::path> config_home();

// The home directory: $HOME when set and not empty, else the account record.
std::optional<std::filesystem::path> home_dir();

// XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads, else "Downloads".
std::string default_download_folder();

// Parse the XDG_DOWNLOAD_DIR value out of user-dirs.dirs text; nullopt when
// no usable line. Exposed for tests.
std::optional<std::string> parse_user_dirs_download(const std::string& text,
                                                    const std::filesystem::path& home);

// Replace a file's content in one step: sibling ".tmp" (extension replaced),
// mode 0600, fsync, rename; parent folders created first.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Read a whole file; nullopt with errno preserved on failure.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, int* err = nullptr);

}  // namespace bramblet
