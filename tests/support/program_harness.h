// The real program as a test drives it: a process with its own environment,
// a session bus of the test's own, and a notification server on it that
// records what it is shown.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bramblet::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class P>
inline bool wait_for(P pred, std::chrono::milliseconds limit = 15000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ------------------------------------------------------------ processes

class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& cwd, const fs::path& log) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    all.erase("APPIMAGE");
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : all) envs.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (pid_ <= 0 || exited_) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = st;
      return false;
    }
    return true;
  }
  // The exit code once it ended within the limit; nullopt otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!wait_for([&] { return !alive(); }, limit)) return std::nullopt;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void stop() {
    if (alive()) {
      kill(pid_, SIGTERM);
      if (!wait_exit(5000ms)) {
        kill(pid_, SIGKILL);
        wait_exit(5000ms);
      }
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A session bus of the test's own, so launches of other tests never meet.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                 "--address=" + address_},
                {}, dir, dir / "bus.log") {
    wait_for([&] { return fs::exists(dir / "bus"); }, 5000ms);
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  Process daemon_;
};

// org.freedesktop.Notifications on the private bus, recording what it is shown.
class FakeNotifications {
 public:
  struct Shown {
    std::string app, title, body;
  };

  explicit FakeNotifications(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return ready_; });
  }
  ~FakeNotifications() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return owned_;
  }
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s'/><arg type='u'/><arg type='s'/><arg type='s'/>"
      "<arg type='s'/><arg type='as'/><arg type='a{sv}'/><arg type='i'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *title, *body;
      guint32 id;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &id, &icon, &title, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lk(self->mu_);
        self->shown_.push_back({app, title, body});
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      std::lock_guard lk(mu_);
      owned_ = r != nullptr;
      if (r) g_variant_unref(r);
      g_dbus_node_info_unref(info);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (c) g_object_unref(c);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<Shown> shown_;
};

}  // namespace bramblet::test
