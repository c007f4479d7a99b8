// The tray host: the indicator library is loaded at run time, so the program
// starts (without a tray icon) where it is missing.
#include <dlfcn.h>

#include "app/shell/internal.h"

namespace bramblet::shell {

// One per tray id, owned through app.trays; the ItemData of its menus point back to it, so it must
// outlive them. indicator stays null without the library.
struct TrayIcon {
  Application* app = nullptr;
  std::string id;
  void* indicator = nullptr;  // AppIndicator*
  GtkWidget* menu = nullptr;
  AppHandle::TrayConfig config;
};

namespace {

// The few entry points of libayatana-appindicator3 (or libappindicator3) we use.
struct IndicatorLib {
  // The library's object and enum types appear here as void* and int.
  void* (*new_indicator)(const gchar* id, const gchar* icon, int category) = nullptr;
  void (*set_status)(void* ind, int status) = nullptr;
  void (*set_menu)(void* ind, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* ind, const gchar* icon, const gchar* desc) = nullptr;
  void (*set_title)(void* ind, const gchar* title) = nullptr;
  // True only when the four pointers that create_tray_icon calls without checking were found;
  // set_title is optional.
  bool ok = false;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const IndicatorLib& indicator_lib() {
  // Loaded once, on first use, under C++ static initialisation; the handle is never closed, so the
  // pointers stay valid for the whole process.
  static IndicatorLib lib = [] {
    IndicatorLib l;
    void* h = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h) break;
    }
    if (!h) return l;
    l.new_indicator = reinterpret_cast<decltype(l.new_indicator)>(dlsym(h, "app_indicator_new"));
    l.set_status = reinterpret_cast<decltype(l.set_status)>(dlsym(h, "app_indicator_set_status"));
    l.set_menu = reinterpret_cast<decltype(l.set_menu)>(dlsym(h, "app_indicator_set_menu"));
    l.set_icon_full =
        reinterpret_cast<decltype(l.set_icon_full)>(dlsym(h, "app_indicator_set_icon_full"));
    l.set_title = reinterpret_cast<decltype(l.set_title)>(dlsym(h, "app_indicator_set_title"));
    l.ok = l.new_indicator && l.set_status && l.set_menu && l.set_icon_full;
    return l;
  }();
  return lib;
}

// Per-item data for the activate handler, freed by free_item_data when the item widget, and with
// it the connection, is destroyed.
struct ItemData {
  TrayIcon* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  // Check items report only their id, not their new state.
  if (d->tray->config.on_menu) d->tray->config.on_menu(d->tray->app->handle(), d->id);
}

void free_item_data(gpointer data, GClosure*) {
  delete static_cast<ItemData*>(data);
}

// Builds the menu recursively; only Item and Check entries get a click handler, so separators and
// submenu headers report nothing.
GtkWidget* build_menu(TrayIcon* tray, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (auto& it : items) {
    GtkWidget* w = nullptr;
    std::string label = menu_text_to_mnemonic(it.text);
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_mnemonic(label.c_str());
        // Set before the click handler is connected below, so it is no click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_mnemonic(label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(tray, it.children));
        break;
      case MenuItem::Kind::Item:
        w = gtk_menu_item_new_with_mnemonic(label.c_str());
        break;
    }
    if (it.kind != MenuItem::Kind::Separator && it.kind != MenuItem::Kind::Submenu)
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ItemData{tray, it.id},
                            free_item_data, GConnectFlags(0));
    // Disabled items stay shown, greyed, and send no activate.
    gtk_widget_set_sensitive(w, it.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The tray host reads the icon from a file: one per icon id in the user's
// own runtime (or cache) folder, rewritten at every start, so runs leave
// nothing behind.
std::optional<std::string> write_icon(const std::string& id, std::span<const uint8_t> png) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR counts only when it is an absolute path; otherwise the user cache folder is
  // used.
  std::string dir = (runtime && *runtime == '/' ? std::string(runtime) : g_get_user_cache_dir());
  dir += "/bramblet";
  // 0700 keeps the folder to the user; a failure here leaves the icon without a file rather than
  // failing the tray.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  // The same id always maps to the same file, which each start overwrites.
  std::string path = dir + "/tray-" + id + ".png";
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(png.data()),
                           gssize(png.size()), nullptr))
    return std::nullopt;
  return path;
}

}  // namespace

std::string menu_text_to_mnemonic(const std::string& text) {
  // Texts are shown as written: the only marker GTK (and the indicator's menu
  // on the bus) reads is "_", which is doubled to stay literal.
  std::string out;
  // Example: "Save_as" becomes "Save__as", which GTK shows as Save_as; "&" passes unchanged.
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::optional<std::string> create_tray_icon(Application& app, AppHandle::TrayConfig config) {
  if (app.trays.count(config.id)) return "a tray icon with id `" + config.id + "` already exists";
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  // The PNG is decoded only to check it: the pixbuf is dropped and the raw bytes go to the icon
  // file.
  bool decoded =
      loader &&
      gdk_pixbuf_loader_write(loader, config.icon_png.data(), config.icon_png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  if (loader) g_object_unref(loader);
  if (!decoded) return std::string("the tray icon is not a readable PNG image");

  auto* tray = new TrayIcon;
  tray->app = &app;
  tray->id = config.id;
  tray->config = std::move(config);
  tray->menu = build_menu(tray, tray->config.menu);
  // Takes ownership of the floating menu so it lives on while the indicator shows it;
  // set_tray_icon_menu releases it when replacing it.
  g_object_ref_sink(tray->menu);
  // Registered before the indicator is tried, so the id stays taken even when no indicator is
  // made.
  app.trays[tray->id] = tray;

  const IndicatorLib& lib = indicator_lib();
  if (!lib.ok) return std::nullopt;  // no indicator library: no icon, nothing fails
  auto icon = write_icon(tray->id, tray->config.icon_png);
  // An empty icon name goes in when the icon file could not be written.
  tray->indicator =
      lib.new_indicator(tray->id.c_str(), icon ? icon->c_str() : "", kCategoryApplicationStatus);
  // The tray stays registered after this error, with its menu and no indicator.
  if (!tray->indicator) return std::string("the tray icon could not be created");
  if (icon) lib.set_icon_full(tray->indicator, icon->c_str(), tray->config.tooltip.c_str());
  if (lib.set_title) lib.set_title(tray->indicator, tray->config.tooltip.c_str());
  lib.set_menu(tray->indicator, GTK_MENU(tray->menu));
  lib.set_status(tray->indicator, kStatusActive);
  return std::nullopt;
}

bool set_tray_icon_menu(Application& app, const std::string& id, std::vector<MenuItem> menu) {
  auto it = app.trays.find(id);
  if (it == app.trays.end()) return false;
  TrayIcon* tray = it->second;
  tray->config.menu = std::move(menu);
  GtkWidget* fresh = build_menu(tray, tray->config.menu);
  g_object_ref_sink(fresh);
  const IndicatorLib& lib = indicator_lib();
  // The indicator is switched to the new menu before the old menu loses this reference.
  if (tray->indicator && lib.ok) lib.set_menu(tray->indicator, GTK_MENU(fresh));
  if (tray->menu) g_object_unref(tray->menu);
  tray->menu = fresh;
  return true;
}

}  // namespace bramblet::shell
