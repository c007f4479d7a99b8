// The path of the program itself, as login entries and file-manager scripts
// must name it to start it again.
#pragma once

#include <optional>
#include <string>

namespace bramblet::shell {

// $APPIMAGE when set (the running file is a temporary mount), else the file
// this process runs from. After a package upgrade replaced the binary, the
// kernel reports the old one as ".../bramblet (deleted)"; the path without
// that mark names the new binary, which is what a later start should run.
std::optional<std::string> current_executable();

// The file behind a /proc/{pid}/exe link, without the kernel's " (deleted)"
// mark; nullopt when the link cannot be read.
std::optional<std::string> executable_behind(const std::string& proc_exe_link);

}  // namespace bramblet::shell
