#include "core/engine.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "core/paths.h"

#ifndef BRAMBLET_RELAY_URL
#define BRAMBLET_RELAY_URL "https://remote.bramblet.example"
#endif

namespace bramblet {

namespace fs = std::filesystem;

std::string builtin_relay_url() {
  return BRAMBLET_RELAY_URL;
}

namespace {

// settings.json as the engine starts with it. A missing file gives defaults.
// A file that exists but cannot be read is moved aside to settings.json.bad
// rather than silently overwritten by the defaults (a transient error or a
// permission slip must not cost the user their key and devices). A file that
// was read but is invalid is copied there. The copy holds the sync key, so it
// is private to the user like every state file.
Settings load_settings_file(const fs::path& dir) {
  fs::path file = dir / "settings.json";
  fs::path bad = dir / "settings.json.bad";
  int err = 0;
  auto bytes = read_whole_file(file, &err);
  if (!bytes) {
    if (err != ENOENT && err != ENOTDIR) {
      if (rename(file.c_str(), bad.c_str()) == 0) chmod(bad.c_str(), 0600);
    }
    return default_settings();
  }
  if (auto s = parse_settings(*bytes)) return std::move(*s);
  (void)write_file_atomically(bad, *bytes);
  return default_settings();
}

}  // namespace

EnginePtr load_engine(const fs::path& dir, EventSink sink) {
  Settings settings = load_settings_file(dir);
  (void)save_settings(settings, dir);

  KeySetPtr keys;
  if (!settings.sync_key.empty())
    keys = std::make_shared<const KeySet>(derive_keys(settings.sync_key));

  std::deque<Entry> history;
  if (auto text = read_whole_file(dir / "history.json")) {
    if (auto parsed = parse_history(*text)) history = std::move(*parsed);
  }

  auto engine = std::make_shared<Engine>();
  engine->data_dir = dir;
  engine->event_sink = std::move(sink);
  *engine->settings.lock() = std::move(settings);
  engine->keys.write(std::move(keys));
  *engine->history.lock() = std::move(history);
  *engine->relay_url.lock() = builtin_relay_url();
  *engine->replay_cache.lock() = load_replay_cache(dir / "relay-seen.json");
  return engine;
}

KeySetPtr current_keys(Engine& engine) {
  return engine.keys.read_copy();
}

Status change_sync_key(Engine& engine, const std::string& text, KeySetPtr keys) {
  {
    auto s = engine.settings.lock();
    std::string previous = std::move(s->sync_key);
    s->sync_key = text;
    Status saved = save_settings(*s, engine.data_dir);
    if (!saved) {
      s->sync_key = std::move(previous);
      return saved;
    }
  }
  engine.keys.write(std::move(keys));
  engine.other_key_ids.lock()->clear();
  engine.lan_presence.lock()->clear();
  engine.relay_present.lock()->clear();
  return {};
}

}  // namespace bramblet
