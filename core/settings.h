// The settings record and settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/util/errors.h"

namespace bramblet {

struct Engine;
struct Hello;

struct Peer {
  std::string id;
  std::string name;
  std::string platform;
  std::string ip;  // dotted IPv4, empty when unknown
  uint16_t port = 0;
  bool operator==(const Peer&) const = default;
};

// Three-state flag as stored: false, true or no value.
enum class UseRemote : uint8_t { False = 0, True = 1, Unset = 2 };

struct Settings {
  std::string device_id;
  std::string device_name;
  std::string sync_key;
  bool auto_send_clipboard = true;
  bool auto_receive_clipboard = true;
  bool sync_images = true;
  std::string download_folder;
  bool download_folder_migrated = true;
  bool explorer_menu = true;
  bool first_run_done = false;
  bool onboarded = false;
  UseRemote use_remote = UseRemote::Unset;
  std::vector<Peer> peers;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();
// The host's node name, invalid UTF-8 replaced.
std::string host_device_name();

// The pretty form of settings.json, byte for byte.
std::string serialize_settings(const Settings& s);
// The reading rules of settings.json (byte-order mark skipped, strict types,
// repeated keys refused, unknown keys skipped, absent keys defaulted).
// nullopt: the file is invalid.
std::optional<Settings> parse_settings(std::string_view bytes);

Status save_settings(const Settings& s, const std::filesystem::path& data_dir);

Settings settings_snapshot(Engine& engine);
std::optional<Peer> find_peer(Engine& engine, std::string_view id);
Status upsert_peer(Engine& engine, const Hello& hello);
inline Peer clone_peer(const Peer& p) {
  return p;
}

}  // namespace bramblet
