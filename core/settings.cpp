/*
 * Builds, writes and reads the Settings record as settings.json, and serves the engine's shared
 * copy to callers under its lock. serialize_settings writes a fixed set of keys. parse_settings
 * accepts them in any order, skips unknown keys, and refuses the whole file when any known key has
 * the wrong type. Peer updates change the locked record and save it before the lock is let go.
 */
#include "core/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/discovery/hello.h"
#include "core/engine.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace bramblet {

namespace fs = std::filesystem;

std::string host_device_name() {
  struct utsname u;
  // A failing uname gives an empty device name rather than an error.
  if (uname(&u) != 0) return "";
  return utf8_lossy(u.nodename);
}

Settings default_settings() {
  Settings s;
  // Every default record gets a fresh random device id.
  s.device_id = uuid_v4_text();
  s.device_name = host_device_name();
  s.download_folder = default_download_folder();
  return s;
}

std::string serialize_settings(const Settings& s) {
  Json j = Json::object();
  j["DeviceId"] = s.device_id;
  j["DeviceName"] = s.device_name;
  j["SyncKey"] = s.sync_key;
  j["AutoSendClipboard"] = s.auto_send_clipboard;
  j["AutoReceiveClipboard"] = s.auto_receive_clipboard;
  j["SyncImages"] = s.sync_images;
  j["DownloadFolder"] = s.download_folder;
  j["DownloadFolderMigrated"] = s.download_folder_migrated;
  j["ExplorerMenu"] = s.explorer_menu;
  j["FirstRunDone"] = s.first_run_done;
  j["Onboarded"] = s.onboarded;
  // Unset is written as an absent key, which parse_settings reads back as Unset. An explicit null
  // reads back the same way.
  if (s.use_remote != UseRemote::Unset) j["UseRemote"] = s.use_remote == UseRemote::True;
  Json peers = Json::array();
  for (const Peer& p : s.peers) {
    Json o = Json::object();
    o["Id"] = p.id;
    o["Name"] = p.name;
    o["Platform"] = p.platform;
    o["Ip"] = p.ip;
    o["Port"] = p.port;
    peers.push_back(std::move(o));
  }
  j["Peers"] = std::move(peers);
  return dump_pretty(j);
}

namespace {

// Accepts only JSON booleans; no string or number is converted.
bool read_flag(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Unknown keys are skipped and absent ones keep the Peer defaults (empty text, port 0). One
// wrongly typed known key refuses the peer, and parse_settings then refuses the whole file.
std::optional<Peer> read_peer(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Peer p;
  for (const auto& [key, val] : v.items()) {
    bool ok = true;
    if (key == "Id") {
      ok = json_text(val, p.id);
    } else if (key == "Name") {
      ok = json_text(val, p.name);
    } else if (key == "Platform") {
      ok = json_text(val, p.platform);
    } else if (key == "Ip") {
      ok = json_text(val, p.ip);
    } else if (key == "Port") {
      auto port = json_u16(val);
      ok = port.has_value();
      if (ok) p.port = *port;
    }
    if (!ok) return std::nullopt;
  }
  return p;
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view bytes) {
  // A leading UTF-8 byte-order mark is dropped before parsing.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // No repeated-key allowance is passed here, unlike the replay cache, so a repeated key makes the
  // file invalid.
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;

  Settings s;
  // Presence is tracked apart from value: a key present with an empty string stays empty. For
  // example, "DeviceName": "" keeps an empty name instead of the host's name.
  bool has_id = false, has_name = false, has_folder = false;
  for (const auto& [key, val] : parsed->items()) {
    bool ok = true;
    if (key == "DeviceId") {
      ok = json_text(val, s.device_id);
      has_id = true;
    } else if (key == "DeviceName") {
      ok = json_text(val, s.device_name);
      has_name = true;
    } else if (key == "SyncKey") {
      ok = json_text(val, s.sync_key);
    } else if (key == "AutoSendClipboard") {
      ok = read_flag(val, s.auto_send_clipboard);
    } else if (key == "AutoReceiveClipboard") {
      ok = read_flag(val, s.auto_receive_clipboard);
    } else if (key == "SyncImages") {
      ok = read_flag(val, s.sync_images);
    } else if (key == "DownloadFolder") {
      ok = json_text(val, s.download_folder);
      has_folder = true;
    } else if (key == "DownloadFolderMigrated") {
      ok = read_flag(val, s.download_folder_migrated);
    } else if (key == "ExplorerMenu") {
      ok = read_flag(val, s.explorer_menu);
    } else if (key == "FirstRunDone") {
      ok = read_flag(val, s.first_run_done);
    } else if (key == "Onboarded") {
      ok = read_flag(val, s.onboarded);
    } else if (key == "UseRemote") {
      // null and an absent key both give Unset; any other non-boolean value makes the file
      // invalid.
      if (val.is_null()) {
        s.use_remote = UseRemote::Unset;
      } else if (val.is_boolean()) {
        s.use_remote = val.get<bool>() ? UseRemote::True : UseRemote::False;
      } else {
        ok = false;
      }
    } else if (key == "Peers") {
      // A non-array Peers value, or any one bad peer, invalidates the whole file rather than only
      // dropping that peer.
      if (!val.is_array()) return std::nullopt;
      for (const auto& pv : val) {
        auto p = read_peer(pv);
        if (!p) return std::nullopt;
        s.peers.push_back(std::move(*p));
      }
    }
    if (!ok) return std::nullopt;
  }
  // Absent keys take the defaults; the costly ones only when needed.
  if (!has_id) s.device_id = uuid_v4_text();
  if (!has_name) s.device_name = host_device_name();
  if (!has_folder) s.download_folder = default_download_folder();
  return s;
}

// The file is replaced atomically, so a reader sees either the old settings or the new ones.
Status save_settings(const Settings& s, const fs::path& data_dir) {
  return write_file_atomically(data_dir / "settings.json", serialize_settings(s));
}

// The copy is taken while the lock is held; the caller then works on it without the lock.
Settings settings_snapshot(Engine& engine) {
  return *engine.settings.lock();
}

std::optional<Peer> find_peer(Engine& engine, std::string_view id) {
  auto s = engine.settings.lock();
  for (const Peer& p : s->peers)
    if (p.id == id) return clone_peer(p);
  return std::nullopt;
}

// A known id has only its name and platform updated; the stored ip and port stay. A new id is
// appended with an empty ip and port 0. The save runs while the lock is held, so the file is
// written in the order of the updates. A failed save still leaves the change in memory.
Status upsert_peer(Engine& engine, const Hello& hello) {
  auto s = engine.settings.lock();
  bool found = false;
  for (Peer& p : s->peers) {
    if (p.id == hello.id) {
      p.name = hello.name;
      p.platform = hello.platform;
      found = true;
      break;
    }
  }
  if (!found) s->peers.push_back(Peer{hello.id, hello.name, hello.platform, "", 0});
  return save_settings(*s, engine.data_dir);
}

}  // namespace bramblet
