// The snapshot the page draws from, option changes and the end of the
// first-run steps.
#include "app/analytics_hooks.h"
#include "app/commands/dispatch.h"
#include "app/engine_events.h"
#include "app/launch/file_manager_scripts.h"
#include "app/tray.h"
#include "core/discovery/lan.h"
#include "core/discovery/presence.h"
#include "core/history.h"
#include "core/keys.h"
#include "core/settings.h"
#include "core/util/text.h"

namespace bramblet {

// One object per peer, in the order given.
Json write_peer_list(const std::vector<PeerStatus>& peers) {
  Json list = Json::array();
  for (auto& p : peers) {
    Json o = Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["platform"] = p.platform;
    o["ip"] = p.ip;
    o["online"] = p.online;
    list.push_back(std::move(o));
  }
  return list;
}

// A failure to read the login-start state shows as off.
bool autostart_enabled(const shell::AppHandle& app) {
  auto r = app.autostart_is_enabled();
  auto* on = std::get_if<bool>(&r);
  return on && *on;
}

// Each shared piece (settings, staged, held) is read under its own lock, and each lock is released
// before the next is taken. The result is therefore not one atomic view of the state. The settings
// are read as a copy, and the first-run flag is set through a separate lock.
Json snapshot(const shell::AppHandle& handle) {
  AppPtr app = app_state(handle);
  Engine& engine = *app->engine;
  Settings s = settings_snapshot(engine);
  if (!s.first_run_done) {
    // The first snapshot ever (the page's first load) ends the first run. A
    // failed save is ignored: the value in memory reaches the file with the
    // next save.
    auto g = engine.settings.lock();
    g->first_run_done = true;
    (void)save_settings(*g, engine.data_dir);
  }
  Json staged = Json::array();
  {
    auto g = app->staged.lock();
    // Staged paths are sent as their string form.
    for (auto& p : *g) staged.push_back(p.string());
  }
  Json held_from = nullptr;
  {
    auto g = app->held.lock();
    // Null unless a clip is held; only its sender goes to the page.
    if (*g) held_from = (*g)->from;
  }
  bool long_key = is_long_key(s.sync_key);
  std::optional<bool> consent = consent_state(*app);
  bool autostart = autostart_enabled(handle);
  bool paused = app->paused.load();
  std::vector<PeerStatus> peers = list_peers(engine);
  std::vector<Entry> history = history_snapshot(engine);
  std::string relay = relay_status_for_page(engine);

  Json options = Json::object();
  options["device_name"] = s.device_name;
  options["sync_key"] = s.sync_key;
  options["auto_send_clipboard"] = s.auto_send_clipboard;
  options["auto_receive_clipboard"] = s.auto_receive_clipboard;
  options["sync_images"] = s.sync_images;
  options["download_folder"] = s.download_folder;
  options["explorer_menu"] = s.explorer_menu;
  options["autostart"] = autostart;
  options["paused"] = paused;
  // The page sees a boolean: any stored value other than False shows as on.
  options["use_remote"] = s.use_remote != UseRemote::False;

  Json hist = Json::array();
  for (auto& e : history) hist.push_back(serialize_entry(e));

  Json snap = Json::object();
  snap["version"] = handle.context().version;
  snap["onboarded"] = s.onboarded;
  // Null when no consent answer is known yet.
  snap["analytics_consent"] = consent ? Json(*consent) : Json(nullptr);
  snap["remote_ui"] = false;
  snap["file_menu"] = true;
  snap["platform"] = "linux";
  snap["options"] = std::move(options);
  snap["peers"] = write_peer_list(peers);
  snap["history"] = std::move(hist);
  snap["staged"] = std::move(staged);
  snap["held_from"] = std::move(held_from);
  snap["long_key"] = long_key;
  snap["relay_status"] = relay;
  return snap;
}

// The setter and the save run under the same settings lock, so no other change lands between them.
// On a failed save the changed value stays in memory, and the error text is returned.
std::optional<std::string> update_settings(App& app, const std::function<void(Settings&)>& setter) {
  Engine& engine = *app.engine;
  auto g = engine.settings.lock();
  setter(*g);
  Status st = save_settings(*g, engine.data_dir);
  if (!st) return st.error().text;
  return std::nullopt;
}

// The first loop skips leading white space. The second records where the last non-white code point
// ends. For example, "  ab  " gives begin 2, end 4, so the result is "ab". All-white text leaves
// begin at the size and gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    CodePoint c = decode_utf8(text, begin);
    if (!is_unicode_white_space(c.cp)) break;
    begin += c.len;
  }
  size_t end = begin;
  size_t i = begin;
  while (i < text.size()) {
    CodePoint c = decode_utf8(text, i);
    i += c.len;
    if (!is_unicode_white_space(c.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Drops C0 controls and DEL through C1 (0x00–0x1F, 0x7F–0x9F). Decoding stops after 60 kept code
// points, before trimming, so leading spaces count toward the 60. Kept pieces copy the original
// bytes. For example, "\t Ab \n" drops the tab and newline, keeps " Ab ", and trims it to "Ab".
std::string clean_device_name(std::string_view text) {
  struct Piece {
    size_t begin, end;
    char32_t cp;
  };
  std::vector<Piece> kept;
  size_t i = 0;
  while (i < text.size() && kept.size() < 60) {
    size_t start = i;
    CodePoint c = decode_utf8(text, i);
    i += c.len;
    char32_t cp = c.cp;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    kept.push_back({start, i, cp});
  }
  size_t first = 0, last = kept.size();
  while (first < last && is_unicode_white_space(kept[first].cp)) first++;
  while (last > first && is_unicode_white_space(kept[last - 1].cp)) last--;
  std::string out;
  for (size_t k = first; k < last; k++)
    out.append(text.substr(kept[k].begin, kept[k].end - kept[k].begin));
  return out;
}

shell::Outcome cmd_snapshot(CommandCall& c) {
  return shell::Outcome::success(snapshot(c.app));
}

// A decode error is passed through refuse so the answer carries the reader's wrapped form that
// names the argument and the command.
shell::Outcome cmd_change(CommandCall& c) {
  const Json* raw = c.args.value("option");
  if (!raw) return shell::Outcome::failure(c.args.refusal());
  auto decoded = decode_option_change(*raw);
  if (auto* err = std::get_if<std::string>(&decoded)) {
    c.args.refuse("option", *err);
    return shell::Outcome::failure(c.args.refusal());
  }
  OptionChange& opt = std::get<OptionChange>(decoded);
  AppPtr app = app_state(c.app);
  // std::get throws std::bad_variant_access if the decoded value holds text.
  auto flag = [&] { return std::get<bool>(opt.value); };
  auto done = [](std::optional<std::string> err) {
    return err ? shell::Outcome::failure(*err) : shell::Outcome::success(nullptr);
  };
  switch (opt.name) {
    case OptionName::DeviceName: {
      std::string name = clean_device_name(std::get<std::string>(opt.value));
      // This happens when the input held only controls or white space.
      if (name.empty()) return shell::Outcome::failure("The name cannot be empty.");
      if (auto err = update_settings(*app, [&](Settings& s) { s.device_name = name; }))
        return shell::Outcome::failure(*err);
      // The other devices learn the new name at once.
      broadcast_hello(*app->engine, {});
      return shell::Outcome::success(nullptr);
    }
    case OptionName::AutoSendClipboard:
      return done(update_settings(*app, [&](Settings& s) { s.auto_send_clipboard = flag(); }));
    case OptionName::AutoReceiveClipboard:
      return done(update_settings(*app, [&](Settings& s) { s.auto_receive_clipboard = flag(); }));
    case OptionName::SyncImages:
      return done(update_settings(*app, [&](Settings& s) { s.sync_images = flag(); }));
    case OptionName::ExplorerMenu: {
      if (auto err = update_settings(*app, [&](Settings& s) { s.explorer_menu = flag(); }))
        return shell::Outcome::failure(*err);
      // The scripts are refreshed only after the setting is saved; a failed save answers before
      // this.
      refresh_nautilus_scripts(c.app);
      return shell::Outcome::success(nullptr);
    }
    case OptionName::Autostart:
      // Login start lives in the shell, not in the stored settings; the snapshot reads it back
      // through autostart_enabled.
      return done(flag() ? c.app.autostart_enable() : c.app.autostart_disable());
    case OptionName::Paused:
      // Pausing is kept in memory only, not saved; only a pause is recorded, not a resume.
      app->paused.store(flag());
      if (flag()) record_feature(*app, "clipboard_paused");
      refresh_tray(c.app);
      return shell::Outcome::success(nullptr);
    case OptionName::UseRemote:
      // Only turning remote on needs a long key; turning it off is always allowed.
      if (flag() && !is_long_key(settings_snapshot(*app->engine).sync_key))
        return shell::Outcome::failure("Remote needs a longer sync key. Make a long key first.");
      return done(update_settings(
          *app, [&](Settings& s) { s.use_remote = flag() ? UseRemote::True : UseRemote::False; }));
  }
  // Reached only by a value outside the listed options.
  return shell::Outcome::success(nullptr);
}

// Unlike the first-run flag in snapshot, a failed save here answers failure; the flag still stays
// set in memory.
shell::Outcome cmd_finish_onboarding(CommandCall& c) {
  AppPtr app = app_state(c.app);
  Engine& engine = *app->engine;
  auto g = engine.settings.lock();
  g->onboarded = true;
  Status st = save_settings(*g, engine.data_dir);
  if (!st) return shell::Outcome::failure(st.error().text);
  return shell::Outcome::success(nullptr);
}

// All four run on the GUI thread.
std::span<const CommandEntry> state_commands() {
  static const CommandEntry table[] = {
      {"snapshot", cmd_snapshot, nullptr},
      {"change", cmd_change, nullptr},
      {"finish_onboarding", cmd_finish_onboarding, nullptr},
      {"fix_firewall", cmd_fix_firewall, nullptr},
  };
  return table;
}

}  // namespace bramblet
