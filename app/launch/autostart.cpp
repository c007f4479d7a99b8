/*
 * Manages the XDG autostart entry named after the program: where it lives, its text, whether it is
 * on, and writing or removing it. write_autostart_entry locates the file and adds the running
 * executable. It builds the text through autostart_entry_text, which escapes each Exec word with
 * desktop_exec_arg, and replaces the file atomically. Failures come back as sentences, and
 * removing an entry that is not there counts as success.
 */
#include "app/launch/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/launch/executable.h"
#include "core/paths.h"
#include "core/util/errors.h"

namespace bramblet::shell {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_entry_path(const std::string& name) {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "autostart" / (name + ".desktop");
}

std::string desktop_exec_arg(std::string_view arg) {
  // Any of these characters makes the argument quoted; an empty argument is quoted too, so it
  // still counts as one word.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  // Inside double quotes: ", `, $ and \ take a backslash; "%" is doubled so it
  // is no field code.
  std::string q;
  if (quote) q += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  if (quote) q += '"';
  // Then the value's own escapes, so nothing can start a new line of the file.
  std::string out;
  // Example: C:\x is quoted for its backslash, so the first pass gives "C:\\x" and this pass
  // doubles both backslashes, putting "C:\\\\x" into the file.
  for (char c : q) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> autostart_entry_text(const std::string& name, const std::string& comment,
                                                const std::string& exe,
                                                const std::vector<std::string>& args) {
  std::string exec = desktop_exec_arg(exe);
  for (auto& a : args) exec += " " + desktop_exec_arg(a);
  // Exec is escaped before the check, but nothing is returned unless name, comment, executable and
  // every argument are valid UTF-8.
  for (auto* s : {&name, &comment, &exe})
    if (!g_utf8_validate(s->c_str(), gssize(s->size()), nullptr)) return std::nullopt;
  for (auto& a : args)
    if (!g_utf8_validate(a.c_str(), gssize(a.size()), nullptr)) return std::nullopt;
  auto plain = [](const std::string& s) {
    std::string out;
    // Name and Comment get no escaping, so a line break there becomes a space and the entry stays
    // one key per line.
    for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
  };
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + plain(name) +
         "\nComment=" + plain(comment) + "\nExec=" + exec +
         "\nStartupNotify=false\nTerminal=false\n";
}

std::variant<bool, std::string> autostart_entry_enabled(const std::string& name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::string("Could not find the configuration folder.");
  std::error_code ec;
  bool exists = fs::is_regular_file(*path, ec);
  // A missing file reads as off; any other filesystem error is reported as its text.
  if (ec && ec != std::errc::no_such_file_or_directory) return os_error(ec.value()).text;
  if (!exists) return false;
  GKeyFile* kf = g_key_file_new();
  // A file GKeyFile cannot parse counts as off.
  bool enabled = g_key_file_load_from_file(kf, path->c_str(), G_KEY_FILE_NONE, nullptr);
  // A key that is missing or no boolean leaves the entry as it is.
  auto says = [&](const char* key, bool value) {
    GError* err = nullptr;
    bool v = g_key_file_get_boolean(kf, "Desktop Entry", key, &err);
    if (err) {
      g_error_free(err);
      return false;
    }
    return v == value;
  };
  // Example: Hidden=true or X-GNOME-Autostart-enabled=false turns a parsed entry off, while
  // Hidden=maybe is no boolean and changes nothing.
  if (enabled && (says("Hidden", true) || says("X-GNOME-Autostart-enabled", false)))
    enabled = false;
  g_key_file_free(kf);
  return enabled;
}

std::optional<std::string> write_autostart_entry(const std::string& name,
                                                 const std::string& comment,
                                                 const std::vector<std::string>& args) {
  auto path = autostart_entry_path(name);
  if (!path) return std::string("Could not find the configuration folder.");
  auto exe = current_executable();
  if (!exe) return std::string("Could not find the program's own path.");
  auto text = autostart_entry_text(name, comment, *exe, args);
  if (!text) return std::string("The program's path cannot be written in a login entry.");
  Status st = write_file_atomically(*path, *text);
  if (!st) return st.error().text;
  return std::nullopt;
}

std::optional<std::string> remove_autostart_entry(const std::string& name) {
  auto path = autostart_entry_path(name);
  if (!path) return std::string("Could not find the configuration folder.");
  // ENOENT means the entry is already gone, which is the state asked for.
  if (unlink(path->c_str()) != 0 && errno != ENOENT) return os_error(errno).text;
  return std::nullopt;
}

}  // namespace bramblet::shell
