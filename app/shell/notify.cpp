/*
 * Sends a desktop notification over the session bus in two asynchronous calls: GetCapabilities
 * decides whether the body must be escaped as markup, then Notify sends it. A heap Pending carries
 * the bus and the UTF-8-checked texts from send_notification through on_capabilities to
 * send_notify, which frees it; every bus error is dropped.
 */
#include "app/shell/notify.h"

#include <gio/gio.h>

#include "app/shell/internal.h"

namespace bramblet::shell {

// Example: "a<b & c" becomes "a&lt;b &amp; c"; quotes pass unchanged.
std::string escape_body_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct Pending {
  GDBusConnection* bus;
  std::string app, title, body;
};

void send_notify(Pending* p, bool markup) {
  std::string body = markup ? escape_body_markup(p->body) : p->body;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Replaces-id 0 asks for a new notification, the empty icon shows none, and expiry -1 leaves the
  // timeout to the server.
  GVariant* params = g_variant_new("(susssasa{sv}i)", p->app.c_str(), 0u, "", p->title.c_str(),
                                   body.c_str(), &actions, &hints, -1);
  g_dbus_connection_call(
      p->bus, kName, kPath, kName, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        if (r) g_variant_unref(r);
      },
      nullptr);
  // The texts were already copied into params, so the Pending and its bus reference can go at
  // once.
  g_object_unref(p->bus);
  delete p;
}

void on_capabilities(GObject* src, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  bool markup = false;
  // A failed or timed-out query (10 s) still sends the notification, as plain text.
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
  if (r) {
    GVariant* caps = g_variant_get_child_value(r, 0);
    gsize n = 0;
    const gchar** list = g_variant_get_strv(caps, &n);
    for (gsize i = 0; i < n; i++)
      if (g_strcmp0(list[i], "body-markup") == 0) markup = true;
    g_free(list);
    g_variant_unref(caps);
    g_variant_unref(r);
  }
  send_notify(p, markup);
}

}  // namespace

void send_notification(const std::string& app_name, const std::string& title,
                       const std::string& body) {
  // Only UTF-8 travels over the bus: anything else shows as U+FFFD.
  auto valid = [](const std::string& s) {
    gchar* v = g_utf8_make_valid(s.c_str(), gssize(s.size()));
    std::string out = v;
    g_free(v);
    return out;
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // No session bus: the notification is dropped without a word.
  if (!bus) return;
  auto* p = new Pending{bus, valid(app_name), valid(title), valid(body)};
  g_dbus_connection_call(bus, kName, kPath, kName, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                         on_capabilities, p);
}

}  // namespace bramblet::shell
