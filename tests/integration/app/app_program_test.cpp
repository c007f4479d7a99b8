// The real program, started as a process under the display: the listen
// failure, the port base, and second launches handed to the first over a
// private session bus (or running on their own without one).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "support/program_harness.h"
#include "support/test_support.h"

// Xlib last: its macros (Status, None, Bool...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using bramblet::test::free_port_base;
#undef Status

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeNotifications;
using test::port_in_use;
using test::PrivateBus;
using test::Process;
using test::wait_for;

// ------------------------------------------------------------ X11

struct XWin {
  Window id;
  int width, height;
};

class XDisplay {
 public:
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
    XSync(d_, False);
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
      pid_t wpid = pid_t(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
      char* name = nullptr;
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
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

 private:
  ::Display* d_;
};

// ------------------------------------------------------------ helpers

Json read_json(const fs::path& p) {
  auto j = parse_json_strict(test::read_file(p));
  return j ? *j : Json();
}

bool first_run_done(const fs::path& data) {
  Json s = read_json(data / "settings.json");
  return s.is_object() && s.value("FirstRunDone", false);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  // bus empty: no session bus.
  std::map<std::string, std::string> env(const fs::path& data, uint16_t base,
                                         const std::string& bus) {
    auto e = test::program_env(dir.path(), getenv("DISPLAY"), bus, data);
    e["BRAMBLET_PORT_BASE"] = std::to_string(base);
    return e;
  }
  void seed_settings(const fs::path& data) {
    fs::create_directories(data);
    test::write_file(data / "settings.json", R"({"FirstRunDone": true})");
  }
  std::unique_ptr<Process> launch(std::vector<std::string> args,
                                  std::map<std::string, std::string> e) {
    args.insert(args.begin(), BRAMBLET_EXE);
    return std::make_unique<Process>(args, e, dir.path(), dir / "program.log");
  }

  test::TempDir dir;
  XDisplay display;
};

TEST_F(Program, ListenFailureIsReportedAndTheWindowWorks) {
  PrivateBus bus(dir.path());
  FakeNotifications notifications(bus.address());
  ASSERT_TRUE(notifications.ready());
  uint16_t base = free_port_base();
  ASSERT_NE(base, 0);
  // Another program holds the transfer port.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  ASSERT_TRUE(wait_for([&] {
    return port_in_use("/proc/net/udp", base, false) &&
           port_in_use("/proc/net/tcp", base + 1, true);
  })) << test::read_file(dir / "program.log");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(display.windows_of(first->pid()).empty()) << "--minimized opened a window";

  // A plain launch brings the window up in the running copy and leaves.
  auto second = launch({}, e);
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
  std::vector<std::unique_ptr<Process>> copies;
  for (int i = 0; i < 2; i++) {
    fs::path data = dir / ("data" + std::to_string(i));
    seed_settings(data);
    uint16_t base = free_port_base();
    copies.push_back(launch({"--minimized"}, env(data, base, "")));
    EXPECT_TRUE(wait_for([&] { return port_in_use("/proc/net/tcp", base + 1, true); }))
        << test::read_file(dir / "program.log");
  }
  std::this_thread::sleep_for(1000ms);
  for (auto& c : copies) EXPECT_TRUE(c->alive());
}

// Login start is enabled again at every start, naming the program that runs
// now (through APPIMAGE for a bundle, whose running path is gone at the next
// login); it is never switched on by a start, and a start with
// BRAMBLET_DATA_DIR leaves it alone.
TEST_F(Program, LoginStartNamesTheRunningProgram) {
  unsetenv("BRAMBLET_DATA_DIR");
  const std::string old_exec = "Exec=/old/place/bramblet --minimized";
  struct Case {
    const char* what;
    bool entry;
    const char* appimage;
    bool data_dir;
    std::string want;  // the Exec line; empty: no entry
  };
  std::vector<Case> cases = {
      {"plain", true, nullptr, false, "Exec=" + std::string(BRAMBLET_EXE) + " --minimized"},
      {"bundle", true, "/opt/it's here/Bramblet.AppImage", false,
       "Exec=\"/opt/it's here/Bramblet.AppImage\" --minimized"},
      {"off stays off", false, nullptr, false, ""},
      {"data dir set", true, nullptr, true, old_exec},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    fs::path entry = home / "config/autostart/Bramblet.desktop";
    if (c.entry) test::write_file(entry, "[Desktop Entry]\nType=Application\n" + old_exec + "\n");
    fs::path data = c.data_dir ? home / "data" : home / "config/Bramblet";
    seed_settings(data);
    uint16_t base = free_port_base();
    auto e = test::program_env(home.path(), getenv("DISPLAY"), "", c.data_dir ? data : fs::path());
    e["BRAMBLET_PORT_BASE"] = std::to_string(base);
    if (c.appimage) e["APPIMAGE"] = c.appimage;
    auto p = launch({"--minimized"}, e);
    auto exec_line = [&]() -> std::string {
      std::istringstream in(test::read_file(entry));
      for (std::string l; std::getline(in, l);)
        if (l.rfind("Exec=", 0) == 0) return l;
      return "";
    };
    if (c.want != old_exec && !c.want.empty()) {
      EXPECT_TRUE(wait_for([&] { return exec_line() == c.want; })) << exec_line();
    } else {
      // Nothing may change: give the setup step time to have passed.
      ASSERT_TRUE(wait_for([&] { return port_in_use("/proc/net/tcp", base + 1, true); }))
          << test::read_file(dir / "program.log");
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(exec_line(), c.want);
      EXPECT_EQ(fs::exists(entry), c.entry);
    }
    EXPECT_TRUE(p->alive());
  }
}

// Started outside an X11 session (a text console, ssh without X forwarding,
// or a Wayland session without X11), the program names what is missing and
// ends. No X display is needed here.
TEST(ProgramWithoutDisplay, SaysItNeedsAnX11Session) {
  // The program's environment is built from ours: the display variables go
  // for the duration of the test.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(name);
  }
  struct Case {
    const char* name;
    bool display_empty;  // else unset
    bool wayland;        // a Wayland compositor is running and named
  };
  for (const Case& c : {Case{"DISPLAY unset", false, false}, Case{"DISPLAY empty", true, false},
                        Case{"DISPLAY unset in a Wayland session", false, true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto e = test::program_env(dir.path(), "", "", dir / "data");
    if (!c.display_empty) e.erase("DISPLAY");
    std::unique_ptr<Process> compositor;
    if (c.wayland) {
      // A headless compositor of the test's own, its socket in the
      // program's runtime folder.
      if (access("/usr/bin/weston", X_OK) != 0) {
        ADD_FAILURE() << "weston is not installed (tools/install-deps.sh --tests)";
        continue;
      }
      compositor = std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so",
                                   "--socket=wayland-bramblet-test", "--idle-time=0"},
          std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", e["XDG_RUNTIME_DIR"]}}, dir.path(),
          dir / "weston.log");
      ASSERT_TRUE(wait_for(
          [&] { return fs::exists(fs::path(e["XDG_RUNTIME_DIR"]) / "wayland-bramblet-test"); },
          20000ms))
          << test::read_file(dir / "weston.log");
      e["WAYLAND_DISPLAY"] = "wayland-bramblet-test";
    }
    Process p({BRAMBLET_EXE}, e, dir.path(), dir / "program.log");
    EXPECT_EQ(p.wait_exit(60000ms), std::optional<int>(1));
    EXPECT_NE(test::read_file(dir / "program.log")
                  .find("Bramblet failed to start: the display is not set (DISPLAY is unset or "
                        "empty); Bramblet needs an X11 session\n"),
              std::string::npos)
        << test::read_file(dir / "program.log");
    // The compositor was there all along: the program refused it, it did
    // not fail to reach it.
    if (compositor) {
      EXPECT_TRUE(compositor->alive()) << test::read_file(dir / "weston.log");
    }
  }
  for (auto& [name, value] : saved)
    if (value) setenv(name.c_str(), value->c_str(), 1);
}

}  // namespace
}  // namespace bramblet
