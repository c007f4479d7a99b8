/*
 * Finds where the program keeps data and puts downloads, and reads and replaces whole files.
 * home_dir feeds config_home, which feeds both data_dir and default_download_folder; the download
 * lookup reads user-dirs.dirs through read_whole_file and parse_user_dirs_download.
 * write_file_atomically writes a sibling temp file, flushes it, renames it over the target and
 * syncs the folder, so a reader sees either the old content or the new.
 */
#include "core/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "core/io.h"
#include "core/util/errors.h"
#include "core/util/text.h"

namespace bramblet {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  const char* home = getenv("HOME");
  if (home && *home) return fs::path(home);
  struct passwd pw;
  struct passwd* result = nullptr;
  // 16 KiB for the account record's strings; a failed lookup, a missing record or an empty pw_dir
  // all give nullopt.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  if (xdg && *xdg == '/') return fs::path(xdg);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

fs::path data_dir() {
  if (const char* d = getenv("BRAMBLET_DATA_DIR")) return fs::path(d);
  auto base = config_home();
  // With no home at all the folder is ./Bramblet, relative to the working directory.
  return (base ? *base : fs::path(".")) / "Bramblet";
}

fs::path atomic_temp_path(const fs::path& path) {
  fs::path tmp = path;
  // "state.json" becomes "state.tmp" and "cache" becomes "cache.tmp".
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return os_error(ec.value());
  }
  fs::path tmp = atomic_temp_path(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  Fd file(fd);
  if (Status s = FdWriter(fd, false).write_all(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size());
      !s)
    return s;
  // Retried on EINTR; the data must be on disk before the rename makes it visible under the real
  // name.
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return os_error(errno);
  }
  file.reset();
  if (rename(tmp.c_str(), path.c_str()) != 0) return os_error(errno);
  // Without this a power cut can bring the old file back (a replay cache that
  // forgets streams it has just accepted).
  return sync_folder(path.parent_path());
}

std::optional<std::string> read_whole_file(const fs::path& path, int* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time until read returns 0; an empty file gives an empty string, not
    // nullopt.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

static std::string trim_blank(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

std::optional<std::string> parse_user_dirs_download(const std::string& text, const fs::path& home) {
  size_t pos = 0;
  // <= so a last line without a newline is still read; text ending in a newline ends with one
  // empty line, which has no '=' and is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only spaces and tabs are trimmed, so a commented "#XDG_DOWNLOAD_DIR=..." line keeps its '#'
    // in the name and is skipped; the first usable line wins.
    if (trim_blank(line.substr(0, eq)) != "XDG_DOWNLOAD_DIR") continue;
    std::string value = trim_blank(line.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    std::string_view inner(value.data() + 1, value.size() - 2);
    bool relative_to_home;
    if (inner.substr(0, 6) == "$HOME/") {
      inner.remove_prefix(6);
      relative_to_home = true;
    } else if (!inner.empty() && inner.front() == '/') {
      relative_to_home = false;
    } else {
      continue;
    }
    std::string unescaped;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        unescaped.push_back(inner[++i]);
      } else {
        unescaped.push_back(inner[i]);
      }
    }
    if (relative_to_home) {
      if (unescaped.empty() || home.empty()) continue;  // "$HOME/" alone names nothing
      return utf8_lossy((home / unescaped).string());
    }
    return utf8_lossy(unescaped);
  }
  return std::nullopt;
}

std::string default_download_folder() {
  auto home = home_dir();
  if (auto base = config_home()) {
    if (auto text = read_whole_file(*base / "user-dirs.dirs")) {
      // Without a home an empty path is passed, so only an absolute XDG_DOWNLOAD_DIR line can be
      // used.
      if (auto dir = parse_user_dirs_download(*text, home.value_or(fs::path()))) return *dir;
    }
  }
  if (home) return utf8_lossy((*home / "Downloads").string());
  return "Downloads";
}

}  // namespace bramblet
