// A stand-in for a desktop service on a test's own session bus: one object
// under a well-known name, answered from a thread and main loop of its own so
// that it keeps answering while the test thread waits.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/sanitizer_build.h"

namespace bramblet::test {

class FakeBusService {
 public:
  // A method call: the caller's unique name, the method and its parameters;
  // the handler answers through the invocation. Runs on the service's thread.
  using MethodHandler = std::function<void(const char* sender, const char* method, GVariant* params,
                                           GDBusMethodInvocation* inv)>;
  // A property read: its value. Runs on the service's thread.
  using PropertyHandler = std::function<GVariant*(const char* property)>;

  struct Object {
    std::string name;  // the well-known bus name it asks for
    std::string path;
    std::string xml;  // introspection data of its one interface
    MethodHandler on_call;
    PropertyHandler on_get;  // none: its properties cannot be read
  };

  // Returns once the service answers calls (or has given up on the bus).
  FakeBusService(const std::string& address, Object object)
      : object_(std::move(object)),
        ctx_(g_main_context_new()),
        loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lk(mu_);
    // Generous: a loaded machine can take seconds to start a bus connection.
    cv_.wait_for(lk, scaled(std::chrono::seconds(30)), [&] { return ready_; });
  }
  ~FakeBusService() {
    // Through the loop's own context: a quit before the loop runs would be
    // lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  // Whether the bus made it the owner of its name.
  bool owned() {
    std::lock_guard lk(mu_);
    return owned_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer self) {
    static_cast<FakeBusService*>(self)->object_.on_call(sender, method, params, inv);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer self) {
    return static_cast<FakeBusService*>(self)->object_.on_get(property);
  }

  void serve(const std::string& address) {
    g_main_context_push_thread_default(ctx_);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    guint registration = 0;
    if (c) {
      static const GDBusInterfaceVTable methods = {on_call, nullptr, nullptr, {}};
      static const GDBusInterfaceVTable methods_and_properties = {on_call, on_get, nullptr, {}};
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(object_.xml.c_str(), nullptr);
      registration = g_dbus_connection_register_object(
          c, object_.path.c_str(), info->interfaces[0],
          object_.on_get ? &methods_and_properties : &methods, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Not queued behind another owner: the name is ours now or never.
      const guint32 do_not_queue = 4;
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", object_.name.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      const guint32 primary_owner = 1, already_owner = 4;
      std::lock_guard lk(mu_);
      owned_ = reply == primary_owner || reply == already_owner;
    }
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (c) {
      // Gone from the bus with this thread: nothing calls in once it ends.
      if (registration) g_dbus_connection_unregister_object(c, registration);
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  Object object_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
};

}  // namespace bramblet::test
