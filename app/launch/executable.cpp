/*
 * Finds the running program's own file, preferring a non-empty $APPIMAGE and otherwise reading the
 * /proc exe link.
 */
#include "app/launch/executable.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace bramblet::shell {

std::optional<std::string> executable_behind(const std::string& proc_exe_link) {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length; at most
  // PATH_MAX bytes are read.
  ssize_t n = readlink(proc_exe_link.c_str(), buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(buf, size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  // A file whose name really ends so still exists under that name.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted) && stat(path.c_str(), &st) != 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::optional<std::string> current_executable() {
  if (const char* appimage = getenv("APPIMAGE"); appimage && *appimage)
    return std::string(appimage);
  return executable_behind("/proc/self/exe");
}

}  // namespace bramblet::shell
