// The desktop's colour scheme reaches GTK's dark preference (which WebKit
// gives the page): a fake settings portal on a private session bus answers
// the first read and then announces changes.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/shell/internal.h"
#include "support/main_context.h"

namespace bramblet {
namespace {

using test::pump_until;

const char* kPortalXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

struct Portal {
  guint32 scheme = 0;
  int reads = 0;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  auto* portal = static_cast<Portal*>(data);
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  portal->reads++;
  if (g_strcmp0(method, "Read") != 0 || g_strcmp0(ns, "org.freedesktop.appearance") != 0 ||
      g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                               "no such setting");
    return;
  }
  // The portal's answer: a variant inside the reply's variant.
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(portal->scheme))));
}

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

TEST(ColorScheme, FollowsTheSettingsPortal) {
  if (shell::init_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // Kept reachable: the bus object outlives the test (see the end).
  static GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(conn);

  Portal portal;
  portal.scheme = 1;  // prefer dark
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
  GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  guint object =
      g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop",
                                        info->interfaces[0], &vtable, &portal, nullptr, nullptr);
  ASSERT_NE(object, 0u);
  bool owned = false;
  guint name = g_bus_own_name_on_connection(
      conn, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr,
      &owned, nullptr);
  ASSERT_TRUE(pump_until([&] { return owned; }));

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  shell::follow_desktop_color_scheme();
  EXPECT_TRUE(pump_until([] { return prefers_dark(); }));
  EXPECT_EQ(portal.reads, 1);

  auto announce = [&](const char* ns, const char* key, guint32 value) {
    g_dbus_connection_emit_signal(
        conn, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged", g_variant_new("(ssv)", ns, key, g_variant_new_uint32(value)), nullptr);
  };
  // Settings of other names, and "no preference", leave it; light and dark
  // switch it.
  announce("org.gnome.desktop.interface", "color-scheme", 2);
  announce("org.freedesktop.appearance", "accent-color", 2);
  announce("org.freedesktop.appearance", "color-scheme", 0);
  announce("org.freedesktop.appearance", "color-scheme", 2);
  EXPECT_TRUE(pump_until([] { return !prefers_dark(); }));
  announce("org.freedesktop.appearance", "color-scheme", 1);
  EXPECT_TRUE(pump_until([] { return prefers_dark(); }));
  // A second call does not ask again.
  shell::follow_desktop_color_scheme();
  announce("org.freedesktop.appearance", "color-scheme", 2);
  EXPECT_TRUE(pump_until([] { return !prefers_dark(); }));
  EXPECT_EQ(portal.reads, 1);

  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(conn, object);
  g_dbus_node_info_unref(info);
  g_object_unref(conn);
  // The proxy keeps the session connection for good, which g_test_dbus_down
  // would wait for: stop the bus without that wait.
  g_test_dbus_stop(bus);
}

}  // namespace
}  // namespace bramblet
