#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "app/shell/internal.h"

namespace bramblet::shell {

namespace {

constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Kept for the life of the program: it carries the change signal.
GDBusProxy* portal = nullptr;

// 1 asks for dark, 2 for light; 0 (no preference) leaves GTK's own setting.
void apply(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  // Read answers with a variant inside a variant, the change signal with one.
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1 || scheme == 2)
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   gboolean(scheme == 1), nullptr);
  }
  g_variant_unref(v);
}

void on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer) {
  if (g_strcmp0(signal, "SettingChanged") != 0 ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)")))
    return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&s@v)", &ns, &key, &value);
  if (strcmp(ns, kNamespace) == 0 && strcmp(key, kKey) == 0) apply(value);
  g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* res, gpointer) {
  // No portal, or one without the setting: GTK's own setting stays.
  GVariant* out = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, nullptr);
  if (!out) return;
  if (g_variant_is_of_type(out, G_VARIANT_TYPE("(v)"))) {
    GVariant* v = nullptr;
    g_variant_get(out, "(@v)", &v);
    apply(v);
    g_variant_unref(v);
  }
  g_variant_unref(out);
}

void on_proxy(GObject*, GAsyncResult* res, gpointer) {
  portal = g_dbus_proxy_new_for_bus_finish(res, nullptr);
  if (!portal) return;
  g_signal_connect(portal, "g-signal", G_CALLBACK(on_signal), nullptr);
  g_dbus_proxy_call(portal, "Read", g_variant_new("(ss)", kNamespace, kKey), G_DBUS_CALL_FLAGS_NONE,
                    5000, nullptr, on_read, nullptr);
}

}  // namespace

void follow_desktop_color_scheme() {
  static bool started = false;
  if (started) return;
  started = true;
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                           "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", nullptr, on_proxy, nullptr);
}

}  // namespace bramblet::shell
