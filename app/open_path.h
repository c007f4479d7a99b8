// Handing files, folders and web addresses to the desktop: xdg-open started
// by argument list, never waited for, always reaped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bramblet {

// Starts program (looked up on PATH when it has no slash) with the arguments,
// without a shell and without waiting; only standard input, output and error
// reach it. The child is reaped when it ends. False when it could not start.
bool start_program(const std::string& program, const std::vector<std::string>& args);

// xdg-open with target as its only argument; a failure to start is ignored.
void open_with_desktop(const std::string& target);

// Shows a folder, or a file's containing folder, in the file manager. A path
// that cannot be queried (gone, unreadable) or has no parent does nothing.
void reveal_path(const std::filesystem::path& path);

}  // namespace bramblet
