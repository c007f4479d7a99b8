#include "app/tray.h"

#include "app/analytics_hooks.h"
#include "app/app_state.h"
#include "app/window.h"
#include "core/presence.h"
#include "core/util.h"

namespace bramblet {

std::string tray_status_line(bool has_key, size_t online) {
  if (!has_key) return "Set up a sync key to start";
  if (online == 0) return "No devices online";
  if (online == 1) return "1 device online";
  return strf("%zu devices online", online);
}

std::vector<shell::MenuItem> build_tray_menu(const shell::AppHandle& handle) {
  using Item = shell::MenuItem;
  AppPtr app = app_state(handle);
  auto peers = list_peers(*app->engine);
  size_t online = 0;
  for (auto& p : peers) online += p.online ? 1 : 0;
  bool has_key = bool(current_keys(*app->engine));
  auto item = [](const char* id, std::string text, bool enabled = true) {
    Item i;
    i.id = id;
    i.text = std::move(text);
    i.enabled = enabled;
    return i;
  };
  Item separator;
  separator.kind = Item::Kind::Separator;
  // The device rows, the send actions, the held clip and pause come with
  // their own modules.
  return {item("status", tray_status_line(has_key, online), false), separator, separator,
          item("open", "Open Bramblet"), item("quit", "Quit")};
}

void refresh_tray(const shell::AppHandle& handle) {
  shell::AppHandle h = handle;
  h.post([h] {
    try {
      h.set_tray_menu(kTrayId, build_tray_menu(h));
    } catch (const Fatal&) {
      // A failed build leaves the old menu.
    }
  });
}

void on_tray_menu_event(const shell::AppHandle& handle, const std::string& id) {
  if (id == "open") {
    open_main_window(handle);
  } else if (id == "quit") {
    if (AppPtr app = try_app_state(handle)) flush_usage_on_quit(*app);
    handle.exit(0);
  }
}

void on_tray_icon_event(const shell::AppHandle&, shell::TrayIconEvent) {}

}  // namespace bramblet
