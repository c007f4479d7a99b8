// The real program, started as a process under the display: the listen
// failure, the port base, and second launches handed to the first over a
// private session bus (or running on their own without one).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "support/test_support.h"

// Xlib last: its macros (Status, None, Bool...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using bramblet::test::free_port_base;
#undef Status

// Integration tests that start the built program as real child processes under an X display and
// check what they do from outside. Each launch gets its own data directory, XDG directories, port
// base and session bus address. Process spawns the program with stdin from /dev/null and its
// output appended to a shared log. PrivateBus runs a dbus-daemon, and FakeNotifications answers
// notification calls on that bus from its own GLib thread. The tests poll with wait_for on JSON
// files, the /proc/net socket tables and the X windows found through XDisplay; a bus must exist
// before any fake service or launch that uses its address.
extern char** environ;

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks pred every 50 ms and gives up only when a check fails after the deadline, so pred runs at
// least once and the limit can be overshot by one sleep plus one call.
template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = 15000ms) {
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
  // Starts from the test's own environment, drops entries without '=', then applies env on top.
  // The string vectors own the memory that argv and envp point into and stay alive across
  // posix_spawn.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const fs::path& cwd, const fs::path& log) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Erased before the overrides are applied, so only an explicit entry in env can bring APPIMAGE
    // back.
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
    // Output is appended rather than truncated, so several processes sharing one log file
    // interleave instead of overwriting each other.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // posix_spawn does not search PATH, so argv[0] must be a usable path. On failure pid_ stays -1
    // and alive() reports false.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }
  // Reaps the child with WNOHANG at most once. exited_ then stops any later waitpid on a pid that
  // may have been reused.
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
    // A child killed by a signal reports -1; for example, one ended by SIGTERM gives -1, not 0.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Allows 5 s after SIGTERM, then sends SIGKILL and waits up to 5 s more.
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
  // Raw waitpid status, meaningful only once exited_ is set.
  int status_ = 0;
};

// A session bus of the test's own, so launches of other tests never meet.
class PrivateBus {
 public:
  // address_ is declared before daemon_, so it is already built when daemon_'s arguments use it.
  // Construction waits up to 5 s for the socket file so that clients created next can connect.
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
  // Its destructor stops the daemon when the PrivateBus goes out of scope.
  Process daemon_;
};

// org.freedesktop.Notifications on the private bus, recording what it is shown.
class FakeNotifications {
 public:
  struct Shown {
    std::string app, title, body;
  };

  // Blocks until the serving thread has made its loop, or for 10 s. Whether the name was actually
  // obtained is reported separately by ready().
  explicit FakeNotifications(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return ready_; });
  }
  // g_main_loop_quit may be called from this thread; serve() then leaves the loop and frees its
  // resources before the join returns.
  ~FakeNotifications() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  // True when the RequestName call got a reply at all.
  bool ready() {
    std::lock_guard lk(mu_);
    return owned_;
  }
  // Returns a copy under the lock, because the serving thread appends concurrently.
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  // Notify's argument list here must match the g_variant_get format used in on_call.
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

  // Dispatches on the method name only. Notify records the app name, summary and body and answers
  // with id 1; icon, replaces-id, actions, hints and timeout are ignored. Any other method is
  // answered as GetServerInformation.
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
      // Passing nullptr skips a value. The &s strings are borrowed from params, so they are copied
      // into Shown before the callback returns.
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

  // A private context pushed as thread-default makes the connection's calls dispatch on this
  // thread's loop. If the connection fails, the code still reaches ready_ and runs an empty loop,
  // so the constructor is not left waiting.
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
      // Static so that it outlives the registration; this is passed as the user data that on_call
      // casts back.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Flag 4 is the D-Bus DO_NOT_QUEUE flag: the request fails rather than waiting in line
      // behind an existing owner.
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      std::lock_guard lk(mu_);
      owned_ = r != nullptr;
      if (r) g_variant_unref(r);
      g_dbus_node_info_unref(info);
    }
    // loop_ is written before ready_ is set under the mutex, so the constructor's return and the
    // destructor see it.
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

// ------------------------------------------------------------ X11

struct XWin {
  Window id;
  int width, height;
};

class XDisplay {
 public:
  // XOpenDisplay(nullptr) uses $DISPLAY. The error handler is process-wide and swallows every X
  // error.
  XDisplay() : d_(XOpenDisplay(nullptr)) {
    // Windows come and go while we look: a vanished one is no failure.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_; }

  // Mapped top-level windows titled "Bramblet" of process pid.
  std::vector<XWin> windows_of(pid_t pid) {
    std::vector<XWin> out;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    // Flushes and waits, so requests sent earlier, such as a close, are processed before the tree
    // is read.
    XSync(d_, False);
    // Only direct children of the root window are examined.
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &kids, &n)) return out;
    Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
    for (unsigned i = 0; i < n; i++) {
      XWindowAttributes attr;
      if (!XGetWindowAttributes(d_, kids[i], &attr) || attr.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) != Success ||
          !data)
        continue;
      // Xlib hands format-32 properties back as longs, hence the unsigned long read of the single
      // item requested.
      pid_t wpid = pid_t(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
      char* name = nullptr;
      // WM_NAME must equal "Bramblet" exactly.
      bool titled = XFetchName(d_, kids[i], &name) && name && std::string(name) == "Bramblet";
      if (name) XFree(name);
      if (wpid == pid && titled) out.push_back({kids[i], attr.width, attr.height});
    }
    if (kids) XFree(kids);
    return out;
  }

  // What a window manager's close button sends.
  void request_close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    // data.l[0] names the protocol; the timestamp CurrentTime stands in for the event time.
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  ::Display* d_;
};

// ------------------------------------------------------------ helpers

// Whether some socket is bound to the port: /proc/net/udp, or a listener in
// /proc/net/tcp.
bool port_in_use(const char* table, uint16_t port, bool listening_only) {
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

// Yields a default Json when the file is missing or fails strict parsing, which the callers'
// is_object and is_array checks reject.
Json read_json(const fs::path& p) {
  auto j = parse_json_strict(test::read_file(p));
  return j ? *j : Json();
}

bool first_run_done(const fs::path& data) {
  Json s = read_json(data / "settings.json");
  // A missing key counts as not done.
  return s.is_object() && s.value("FirstRunDone", false);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  // Everything the program might read or write is pointed into the temp directory. NO_AT_BRIDGE=1
  // keeps GTK from contacting the accessibility bus.
  std::map<std::string, std::string> env(const fs::path& data, uint16_t base,
                                         const std::string& bus) {
    return {{"BRAMBLET_DATA_DIR", data.string()},
            {"BRAMBLET_PORT_BASE", std::to_string(base)},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_DATA_HOME", (dir / "share").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"NO_AT_BRIDGE", "1"}};
  }
  // Marks the first run as done; the listen-failure test skips this so that a first-run window
  // opens.
  void seed_settings(const fs::path& data) {
    fs::create_directories(data);
    test::write_file(data / "settings.json", R"({"FirstRunDone": true})");
  }
  // Every launch in a test shares the temp directory as cwd and program.log as its output.
  std::unique_ptr<Process> launch(std::vector<std::string> args,
                                  std::map<std::string, std::string> e) {
    args.insert(args.begin(), BRAMBLET_EXE);
    return std::make_unique<Process>(args, e, dir.path(), dir / "program.log");
  }

  test::TempDir dir;
  XDisplay display;
};

TEST_F(Program, ListenFailureIsReportedAndTheWindowWorks) {
  // The bus and the fake service come first so that the program finds a notification server at
  // startup.
  PrivateBus bus(dir.path());
  FakeNotifications notifications(bus.address());
  ASSERT_TRUE(notifications.ready());
  uint16_t base = free_port_base();
  ASSERT_NE(base, 0);
  // Another program holds the transfer port.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the bind is to INADDR_ANY.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(base + 1);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  fs::path data = dir / "data";
  auto p = launch({}, env(data, base, bus.address()));
  const std::string text =
      "Could not listen on the network (Address already in use (os error 98)). Is the old "
      "Bramblet still running?";
  EXPECT_TRUE(wait_for([&] {
    Json h = read_json(data / "history.json");
    return h.is_array() && !h.empty() && h[0]["kind"] == "error" && h[0]["text"] == text;
  })) << test::read_file(dir / "program.log");
  EXPECT_TRUE(wait_for([&] { return !notifications.shown().empty(); }));
  auto shown = notifications.shown();
  // Exactly one notification: the failure is reported once.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app, "Bramblet");
  EXPECT_EQ(shown[0].title, "Bramblet is not connected");
  EXPECT_EQ(shown[0].body, text);

  // The window still works: it opened on this first run and its page loaded
  // the snapshot through the bridge (which ends the first run).
  EXPECT_TRUE(wait_for([&] { return display.windows_of(p->pid()).size() == 1; }));
  EXPECT_TRUE(wait_for([&] { return first_run_done(data); }));
  auto wins = display.windows_of(p->pid());
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_EQ(wins[0].width, 940);
  EXPECT_EQ(wins[0].height, 660);
  EXPECT_TRUE(p->alive());
  // Both sockets were given back: the discovery port is free again.
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a.sin_port = htons(base);
  EXPECT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(u);
  close(holder);
}

TEST_F(Program, SecondLaunchIsHandedToTheFirst) {
  PrivateBus bus(dir.path());
  uint16_t base = free_port_base();
  ASSERT_NE(base, 0);
  fs::path data = dir / "data";
  seed_settings(data);
  auto e = env(data, base, bus.address());
  e["BRAMBLET_PORT_BASE"] = "+" + std::to_string(base);  // a leading plus is a base too

  auto first = launch({"--minimized"}, e);
  // Ready means the UDP socket on base and the TCP listener on base + 1 both exist.
  ASSERT_TRUE(wait_for([&] {
    return port_in_use("/proc/net/udp", base, false) &&
           port_in_use("/proc/net/tcp", base + 1, true);
  })) << test::read_file(dir / "program.log");
  // Gives a wrongly opened window time to appear before asserting that there is none.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(display.windows_of(first->pid()).empty()) << "--minimized opened a window";

  // A plain launch brings the window up in the running copy and leaves.
  auto second = launch({}, e);
  // Exit code 0 within 10 s shows that the launch was handed over and did not start a second copy.
  EXPECT_EQ(second->wait_exit(10000ms), std::optional<int>(0));
  EXPECT_TRUE(wait_for([&] { return display.windows_of(first->pid()).size() == 1; }));
  EXPECT_TRUE(display.windows_of(second->pid()).empty());

  // "--minimized" from a login entry changes nothing visible.
  auto third = launch({"--minimized"}, e);
  EXPECT_EQ(third->wait_exit(10000ms), std::optional<int>(0));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(display.windows_of(first->pid()).size(), 1u);

  // Closing the window keeps the program; the next launch makes a new window.
  auto wins = display.windows_of(first->pid());
  ASSERT_EQ(wins.size(), 1u);
  display.request_close(wins[0].id);
  EXPECT_TRUE(wait_for([&] { return display.windows_of(first->pid()).empty(); }));
  // Waits so that a delayed exit after the close would be seen by alive().
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(first->alive());
  auto fourth = launch({}, e);
  EXPECT_EQ(fourth->wait_exit(10000ms), std::optional<int>(0));
  EXPECT_TRUE(wait_for([&] { return display.windows_of(first->pid()).size() == 1; }));
  EXPECT_TRUE(first->alive());
}

TEST_F(Program, LaunchArgumentsReachTheProgramUnparsed) {
  // GLib's own options are ordinary arguments here (a file may be named so):
  // a first launch with one still sets up, and a second launch with one is
  // still handed to the running copy.
  PrivateBus bus(dir.path());
  uint16_t base = free_port_base();
  ASSERT_NE(base, 0);
  fs::path data = dir / "data";
  seed_settings(data);
  auto e = env(data, base, bus.address());
  // Readiness is the TCP listener alone, since the test only needs the first copy to be running.
  auto first = launch({"--gapplication-service", "--minimized"}, e);
  ASSERT_TRUE(wait_for([&] { return port_in_use("/proc/net/tcp", base + 1, true); }))
      << test::read_file(dir / "program.log");
  for (const char* arg : {"--gapplication-app-id=example.other.App", "--gapplication-service"}) {
    auto again = launch({arg, "--minimized"}, e);
    EXPECT_EQ(again->wait_exit(10000ms), std::optional<int>(0)) << arg;
  }
  EXPECT_TRUE(first->alive()) << test::read_file(dir / "program.log");
}

TEST_F(Program, WithoutASessionBusEachLaunchRunsOnItsOwn) {
  // No daemon is started, so nothing ever listens at this socket path.
  std::string no_bus = "unix:path=" + (dir / "no-bus").string();
  std::vector<std::unique_ptr<Process>> copies;
  for (int i = 0; i < 2; i++) {
    fs::path data = dir / ("data" + std::to_string(i));
    seed_settings(data);
    // Each copy gets its own port base and data directory, so the two do not clash over ports or
    // files.
    uint16_t base = free_port_base();
    copies.push_back(launch({"--minimized"}, env(data, base, no_bus)));
    EXPECT_TRUE(wait_for([&] { return port_in_use("/proc/net/tcp", base + 1, true); }))
        << test::read_file(dir / "program.log");
  }
  std::this_thread::sleep_for(1000ms);
  // Both copies still running shows that neither handed off to the other or exited.
  for (auto& c : copies) EXPECT_TRUE(c->alive());
}

}  // namespace
}  // namespace bramblet
