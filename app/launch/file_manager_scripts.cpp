/*
 * Keeps one shell script per paired device in the Nautilus scripts folder, each passing the
 * selected files to this program with --send-to and the device id. refresh_nautilus_scripts builds
 * a signature from the menu setting and the devices and compares it with the one kept in the app
 * state. Only on a change does it remove the folder and write it anew from script_file_name and
 * script_text.
 */
#include "app/launch/file_manager_scripts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "app/app_state.h"
#include "app/launch/executable.h"
#include "core/discovery/presence.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {

namespace fs = std::filesystem;

namespace {

// Counts kept code points, not bytes, after invisible ones are dropped.
constexpr size_t kNameChars = 60;

// Control characters, zero-width characters, direction marks and
// embeddings, invisible operators and the byte-order mark.
bool invisible(uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

std::optional<fs::path> data_home() {
  if (const char* xdg = getenv("XDG_DATA_HOME")) return fs::path(xdg);
  if (const char* home = getenv("HOME")) return fs::path(home) / ".local/share";
  return std::nullopt;
}

// Single quotes for sh: each quote inside becomes '\''.
std::string single_quoted_body(const std::string& text) {
  std::string out;
  for (char c : utf8_lossy(text)) {
    // Example: it's becomes it'\''s, where the quote closes, an escaped quote follows and a new
    // quoted part opens.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string script_signature(bool explorer_menu, std::vector<Peer> peers) {
  // Sorted by id so the settings' own order never changes the signature; example: menu on with
  // b=Lap and a=Desk gives true|a=Desk;b=Lap.
  std::sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.id < b.id; });
  std::string sig = explorer_menu ? "true|" : "false|";
  for (size_t i = 0; i < peers.size(); i++)
    sig += (i ? ";" : "") + peers[i].id + "=" + peers[i].name;
  return sig;
}

std::string script_file_name(const std::string& device_name) {
  std::string text = utf8_lossy(device_name);
  struct Kept {
    size_t begin, len;
    uint32_t cp;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < text.size() && kept.size() < kNameChars;) {
    CodePoint c = decode_utf8(text, i);
    if (!invisible(c.cp)) kept.push_back({i, c.len, c.cp});
    i += c.len;
  }
  size_t first = 0, last = kept.size();
  while (first < last && is_unicode_white_space(kept[first].cp)) first++;
  while (last > first && is_unicode_white_space(kept[last - 1].cp)) last--;
  std::string name;
  for (size_t k = first; k < last; k++) name += text.substr(kept[k].begin, kept[k].len);
  // Example: a name of spaces and a zero-width space trims to nothing and becomes Send to device.
  if (name.empty()) name = "device";
  std::replace(name.begin(), name.end(), '/', '-');
  return "Send to " + name;
}

std::string script_text(const std::string& executable, const std::string& id) {
  // The || [ -n "$f" ] part keeps a last path that has no trailing newline; each path starts its
  // own background copy of the program.
  return "#!/bin/sh\nprintf '%s' \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" | while IFS= read -r f "
         "|| [ -n \"$f\" ]; do\n  [ -n \"$f\" ] && '" +
         single_quoted_body(executable) + "' --send-to " + id + " \"$f\" >/dev/null 2>&1 &\ndone\n";
}

std::optional<fs::path> scripts_folder() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "nautilus/scripts/Send with Bramblet";
}

void refresh_nautilus_scripts(const shell::AppHandle& handle) {
  if (getenv("BRAMBLET_DATA_DIR")) return;
  AppPtr app = app_state(handle);
  Settings settings = settings_snapshot(*app->engine);
  std::vector<Peer> peers = settings.peers;
  std::sort(peers.begin(), peers.end(), [](const Peer& a, const Peer& b) { return a.id < b.id; });

  std::string sig = script_signature(settings.explorer_menu, peers);
  auto stored = app->script_signature.lock();
  // An unchanged signature means there is nothing to do; a new one is kept at once.
  if (*stored == sig) return;
  *stored = sig;

  auto home = data_home();
  if (!home) return;
  std::error_code ec;
  if (!fs::is_directory(*home / "nautilus", ec)) return;
  fs::path folder = *scripts_folder();
  // remove_all takes a link planted in the folder's place away without
  // following it.
  fs::remove_all(folder, ec);
  auto exe = shell::current_executable();
  if (!exe) return;
  // The old folder is already removed here, so turning the menu off or losing the last device
  // leaves no scripts.
  if (peers.empty() || !settings.explorer_menu) return;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return;
  for (auto& p : peers) {
    // Only ids passing is_uuid_text are written, since the id goes unquoted into the script; two
    // devices whose cleaned names match share one file, and the later id wins.
    if (!is_uuid_text(p.id)) continue;
    fs::path file = folder / script_file_name(p.name);
    if (!write_file_atomically(file, script_text(*exe, p.id))) continue;
    (void)chmod(file.c_str(), 0755);
  }
}

}  // namespace bramblet
