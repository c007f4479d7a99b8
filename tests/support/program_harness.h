// The real program as a test drives it: a process with its own environment
// and folders, a session bus of the test's own, and a notification server on
// it that records what it is shown.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "support/fake_bus_service.h"
#include "support/private_display.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"

extern char** environ;

namespace bramblet::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until pred holds; the limit is stretched under sanitizers.
template <class P>
inline bool wait_for(P pred, std::chrono::milliseconds limit = 15000ms) {
  auto end = std::chrono::steady_clock::now() + scaled(limit);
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

// Whether a socket is bound to port in a table of /proc (net/udp or net/tcp,
// under /proc/PID for that process's own network); with listening_only, a
// TCP listener alone counts.
inline bool port_in_use(const fs::path& table, uint16_t port, bool listening_only) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string slot, local, remote, state;
    ss >> slot >> local >> remote >> state;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want &&
        (!listening_only || state == "0A"))
      return true;
  }
  return false;
}

// ------------------------------------------------------------ folders

// Settings of a device that is set up and in use: first run and onboarding
// over, files landing in downloads; an empty key is none.
inline Settings device_settings(const std::string& id, const std::string& name,
                                const std::string& key, const fs::path& downloads) {
  Settings s = default_settings();
  s.device_id = id;
  s.device_name = name;
  s.sync_key = key;
  s.download_folder = downloads.string();
  s.first_run_done = true;
  s.onboarded = true;
  return s;
}

// The environment of the real program living below dir, as a desktop session
// gives it: a home and XDG folders of its own (the runtime one made here,
// private to its owner), the display, the session bus at bus (empty: none,
// so each launch runs on its own) and no accessibility bus. With data, the
// program keeps its state there rather than in the config folder.
inline std::map<std::string, std::string> program_env(const fs::path& dir,
                                                      const std::string& display,
                                                      const std::string& bus,
                                                      const fs::path& data = {}) {
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  std::map<std::string, std::string> env = {
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", bus.empty() ? "unix:path=" + (dir / "no-bus").string() : bus},
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_DATA_HOME", (dir / "share").string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"PATH", "/usr/bin:/bin"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"}};
  if (!data.empty()) env["BRAMBLET_DATA_DIR"] = data.string();
  return env;
}

// "NAME=value" entries, for a process given exactly these.
inline std::vector<std::string> env_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// ------------------------------------------------------------ desktop services

// A session bus of the test's own, so launches of other tests never meet.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir)
      : address_("unix:path=" + (dir / "bus").string()),
        daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                 "--address=" + address_},
                {}, dir, dir / "bus.log") {
    // The socket's file appears when the daemon binds it, a moment before it
    // listens: only a connection that goes through says the bus is up.
    wait_for([&] { return unix_socket_accepts((dir / "bus").string()); }, 5000ms);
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

  explicit FakeNotifications(const std::string& address)
      : service_(address, {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml,
                           [this](const char*, const char* method, GVariant* params,
                                  GDBusMethodInvocation* inv) { on_call(method, params, inv); },
                           nullptr}) {}
  bool ready() { return service_.owned(); }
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

  void on_call(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *title, *body;
      guint32 id;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &id, &icon, &title, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lk(mu_);
        shown_.push_back({app, title, body});
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(inv,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  std::mutex mu_;
  std::vector<Shown> shown_;
  // Last: it stops calling in before what it records into goes.
  FakeBusService service_;
};

}  // namespace bramblet::test
