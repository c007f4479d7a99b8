/*
 * Builds the tray menu from the engine's peers, the sync key, the held clip and the pause flag,
 * and turns menu clicks back into actions. Item ids carry the meaning: per-device entries are
 * "prefix:peer id" and are split at the first colon by on_tray_menu_event, while fixed entries use
 * a bare id. Menu rebuilds go through refresh_tray, which posts the work to the GUI thread.
 */
#include "app/tray.h"

#include "app/analytics_hooks.h"
#include "app/app_state.h"
#include "app/clipboard_sync.h"
#include "app/send_jobs.h"
#include "app/window.h"
#include "core/discovery/presence.h"
#include "core/util/errors.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

using Item = shell::MenuItem;

Item item(std::string id, std::string text, bool enabled = true) {
  Item i;
  i.id = std::move(id);
  i.text = std::move(text);
  i.enabled = enabled;
  return i;
}

Item separator() {
  Item i;
  i.kind = Item::Kind::Separator;
  return i;
}

}  // namespace

std::string tray_status_line(bool has_key, size_t online) {
  if (!has_key) return "Set up a sync key to start";
  if (online == 0) return "No devices online";
  if (online == 1) return "1 device online";
  // For example, online 3 gives "3 devices online"; 0 and 1 take the fixed texts above.
  return strf("%zu devices online", online);
}

// The handle is not used; only checked sets the tick.
shell::MenuItem pause_menu_item(const shell::AppHandle&, bool checked) {
  Item i = item("pause", "Pause clipboard sync");
  i.kind = Item::Kind::Check;
  i.checked = checked;
  return i;
}

// Menu texts are shown literally (the shell keeps "&" and "_" as they are),
// so device and sender names go in unchanged.
std::vector<shell::MenuItem> build_tray_menu(const shell::AppHandle& handle) {
  AppPtr app = app_state(handle);
  auto peers = list_peers(*app->engine);
  size_t online = 0;
  for (auto& p : peers) online += p.online ? 1 : 0;
  bool has_key = bool(current_keys(*app->engine));

  std::vector<Item> menu;
  menu.push_back(item("status", tray_status_line(has_key, online), false));
  for (auto& p : peers) {
    if (!p.online) {
      menu.push_back(item("off:" + p.id, p.name + " (offline)", false));
      continue;
    }
    Item sub;
    sub.kind = Item::Kind::Submenu;
    sub.text = p.name;
    sub.children = {item("clip:" + p.id, "Send clipboard"),
                    item("files:" + p.id, "Send files\u2026"),
                    item("folder:" + p.id, "Send folder\u2026")};
    menu.push_back(std::move(sub));
  }
  menu.push_back(separator());
  menu.push_back(item("clip-all", "Send clipboard to all", online > 0));
  {
    // The lock lives only in this block, long enough to read the sender's name.
    auto held = app->held.lock();
    if (*held) menu.push_back(item("held", "Copy clipboard from " + (*held)->from));
  }
  menu.push_back(pause_menu_item(handle, app->paused.load()));
  menu.push_back(separator());
  menu.push_back(item("open", "Open Bramblet"));
  menu.push_back(item("quit", "Quit"));
  return menu;
}

void refresh_tray(const shell::AppHandle& handle) {
  shell::AppHandle h = handle;
  // The lambda holds its own copy of the handle because it runs later on the GUI thread.
  h.post([h] {
    try {
      h.set_tray_menu(kTrayId, build_tray_menu(h));
    } catch (const Fatal&) {
      // A failed build leaves the old menu.
    }
  });
}

void pick_and_send(const shell::AppHandle& handle, const std::string& id, bool folder) {
  shell::PickOptions options;
  options.folder = folder;
  // A folder pick allows one choice; a file pick allows several.
  options.multiple = !folder;
  shell::AppHandle h = handle;
  h.pick(options, [h, id](std::vector<std::string> chosen) {
    // A cancelled chooser gives an empty list, and nothing is sent.
    if (chosen.empty()) return;
    std::vector<std::filesystem::path> paths(chosen.begin(), chosen.end());
    spawn_send_files(h, id, std::move(paths));
  });
}

void on_tray_menu_event(const shell::AppHandle& handle, const std::string& id) {
  if (auto colon = id.find(':'); colon != std::string::npos) {
    // Split at the first colon only, so "files:ab:cd" gives prefix "files" and peer id "ab:cd"; an
    // unknown prefix falls through to the bare-id checks below.
    std::string prefix = id.substr(0, colon), rest = id.substr(colon + 1);
    if (prefix == "clip") return spawn_send_clipboard(handle, {rest});
    if (prefix == "files") return pick_and_send(handle, rest, false);
    if (prefix == "folder") return pick_and_send(handle, rest, true);
  }
  if (id == "held") {
    copy_held_clip(handle);
  } else if (id == "open") {
    open_main_window(handle);
  } else if (id == "pause") {
    // One atomic flip, so two quick clicks never cancel into one.
    auto& paused = app_state(handle)->paused;
    bool was = paused.load();
    // On failure compare_exchange_weak reloads `was` with the current value, so the stored value
    // is always the opposite of the last one seen.
    while (!paused.compare_exchange_weak(was, !was)) {
    }
    // The check mark shown comes from the rebuilt menu.
    refresh_tray(handle);
  } else if (id == "clip-all") {
    spawn_send_clipboard(handle, online_peer_ids(*app_state(handle)->engine));
  } else if (id == "quit") {
    flush_usage_on_quit(*app_state(handle));
    // The shell leaves with _exit once the loop ends: the worker threads that
    // still run never see static destructors.
    handle.exit(0);
  }
}

// Icon clicks do nothing; all actions come through the menu.
void on_tray_icon_event(const shell::AppHandle&, shell::TrayIconEvent) {}

}  // namespace bramblet
