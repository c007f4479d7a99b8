// The program without its window, on a private network: the tray menu read
// and clicked through the indicator's own D-Bus face, and "--send-to" batches
// started by the file manager's script and by plain launches, reported by
// notification and received by a headless device.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/settings.h"
#include "core/util/random.h"
#include "support/netns_lab.h"
#include "support/program_harness.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LabProcess;

const char* kHost = BRAMBLET_TEST_BINARY_DIR "/tests/bramblet_test_host";
const char* kKey = "TRAY-LAUNCH-KEY-2345";

// org.kde.StatusNotifierWatcher on the private bus: the indicator registers
// its item here, as it would with a desktop's tray host.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address)
      : service_(address,
                 {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kXml,
                  [this](const char* sender, const char* method, GVariant* params,
                         GDBusMethodInvocation* inv) { on_call(sender, method, params, inv); },
                  on_get}) {}
  bool owned() { return service_.owned(); }
  // The first registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lk(mu_);
    return item_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  void on_call(const char* sender, const char* method, GVariant* params,
               GDBusMethodInvocation* inv) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // The item names its object path, or its bus name (then the path is
      // the conventional one).
      std::string s = service ? service : "";
      std::string bus = s.empty() || s[0] == '/' ? sender : s;
      std::string path = s.empty() || s[0] != '/' ? "/StatusNotifierItem" : s;
      std::lock_guard lk(mu_);
      if (!item_) item_ = {{bus, path}};
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_get(const char* name) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
  // Last: it stops calling in before what it records into goes.
  test::FakeBusService service_;
};

// The menu as a tray host reads it over D-Bus: one line per row, the text
// as it is shown, then "|disabled", "|[x]" or "|[ ]" where they apply; a
// submenu's rows indented under "> " and its title.
class BusMenu {
 public:
  BusMenu(const std::string& address, std::string bus, const std::string& item_path)
      : bus_(std::move(bus)) {
    c_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c_) return;
    GVariant* r = g_dbus_connection_call_sync(
        c_, bus_.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    menu_path_ = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(r);
  }
  ~BusMenu() {
    if (c_) g_object_unref(c_);
  }
  bool ok() const { return c_ && !menu_path_.empty(); }

  std::vector<std::string> rows() {
    ids_.clear();
    std::vector<std::string> out;
    GVariant* r = g_dbus_connection_call_sync(
        c_, bus_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    walk(root, "", out);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }

  // Clicks the row whose line (as rows() gives it, indent included) is row.
  bool click(const std::string& row) {
    rows();
    auto it = ids_.find(row);
    if (it == ids_.end()) return false;
    GVariant* r = g_dbus_connection_call_sync(
        c_, bus_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  // The shown text: "_" marks an access key, "__" is one "_".
  static std::string shown(const std::string& label) {
    std::string out;
    for (size_t i = 0; i < label.size(); i++) {
      if (label[i] == '_') {
        if (i + 1 < label.size() && label[i + 1] == '_') out += '_', i++;
        continue;
      }
      out += label[i];
    }
    return out;
  }

  void walk(GVariant* node, const std::string& indent, std::vector<std::string>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    auto str = [&](const char* key) {
      std::string s;
      if (GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING)) {
        s = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
      }
      return s;
    };
    auto flag = [&](const char* key, bool fallback) {
      bool b = fallback;
      if (GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_BOOLEAN)) {
        b = g_variant_get_boolean(v);
        g_variant_unref(v);
      }
      return b;
    };
    std::string child_indent = indent;
    if (id != 0 && flag("visible", true)) {
      std::string line;
      bool submenu = str("children-display") == "submenu";
      if (str("type") == "separator") {
        line = indent + "-";
      } else {
        line = indent + (submenu ? "> " : "") + shown(str("label"));
        if (!flag("enabled", true)) line += "|disabled";
        if (str("toggle-type") == "checkmark") {
          gint32 state = 0;
          if (GVariant* v = g_variant_lookup_value(props, "toggle-state", G_VARIANT_TYPE_INT32)) {
            state = g_variant_get_int32(v);
            g_variant_unref(v);
          }
          line += state == 1 ? "|[x]" : "|[ ]";
        }
      }
      out.push_back(line);
      ids_[line] = id;
      child_indent = indent + "  ";
    }
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      walk(child, child_indent, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  GDBusConnection* c_ = nullptr;
  std::string bus_, menu_path_;
  std::map<std::string, gint32> ids_;
};

struct Device {
  std::string id = uuid_v4_text();
  std::string name;
};

class NetnsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netns_usable()) GTEST_SKIP() << "needs root and ip netns";
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }

  // Settings of a device that shares the key; peers it already knows.
  void write_settings(const fs::path& dir, const Device& d, const std::vector<Device>& peers) {
    Settings s = test::device_settings(d.id, d.name, kKey, dir / "downloads");
    for (auto& p : peers) s.peers.push_back(Peer{p.id, p.name, "linux", "", 0});
    test::write_file(dir / "settings.json", serialize_settings(s));
  }

  std::unique_ptr<LabProcess> host(test::NetnsLab& lab, int i, const Device& d) {
    fs::path dir = tmp / d.name;
    write_settings(dir, d, {});
    auto p = std::make_unique<LabProcess>(
        lab.host_ns(i), std::vector<std::string>{kHost, dir.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string()});
    EXPECT_TRUE(p->wait_line([](auto& l) { return l == "started ok"; }, 20s));
    return p;
  }

  // The program's environment: the test's display, the private bus, and
  // folders of the test's own. No BRAMBLET_DATA_DIR, so the scripts folder
  // and login start are live.
  std::vector<std::string> program_env(const std::string& bus) {
    fs::create_directories(tmp / "share/nautilus");
    auto env = test::program_env(tmp.path(), getenv("DISPLAY"), bus);
    if (const char* xauth = getenv("XAUTHORITY")) env["XAUTHORITY"] = xauth;
    return test::env_entries(env);
  }
  fs::path program_data() { return tmp / "config/Bramblet"; }

  // A launch that hands its arguments to the running copy and ends.
  std::optional<int> launch(test::NetnsLab& lab, const std::vector<std::string>& args,
                            std::vector<std::string> env) {
    std::vector<std::string> cmd = {BRAMBLET_EXE};
    cmd.insert(cmd.end(), args.begin(), args.end());
    LabProcess p(lab.host_ns(1), cmd, env);
    return p.wait_exit(20s);
  }

  // Waits for a notification with this title; its body.
  std::optional<std::string> notice(test::FakeNotifications& n, const std::string& title,
                                    std::chrono::milliseconds limit = 30s) {
    std::optional<std::string> body;
    test::wait_for(
        [&] {
          for (auto& s : n.shown())
            if (s.title == title) body = s.body;
          return bool(body);
        },
        limit);
    return body;
  }

  static std::string titles(test::FakeNotifications& n) {
    std::string out;
    for (auto& s : n.shown()) out += "  " + s.title + " / " + s.body + "\n";
    return out;
  }

  test::TempDir tmp;
};

TEST_F(NetnsDesktop, TrayMenuOverDBusAndBatchedSends) {
  test::NetnsLab lab(3);
  ASSERT_TRUE(lab.ok());
  test::PrivateBus bus(tmp.path());
  test::FakeNotifications notifications(bus.address());
  ASSERT_TRUE(notifications.ready());
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.owned());

  Device self{.name = "Bramblet box"};
  Device b{.name = "Tom & my_pc"};
  Device late{.name = "Late box"};
  Device gone{.name = "Gone box"};
  write_settings(program_data(), self, {gone, late});
  auto env = program_env(bus.address());
  LabProcess program(lab.host_ns(1), {BRAMBLET_EXE, "--minimized"}, env);
  ASSERT_TRUE(program.running());
  auto hb = host(lab, 2, b);
  ASSERT_TRUE(hb->wait_line([&](auto& l) { return l.find(self.id) != std::string::npos; }, 20s));

  // ---- the tray menu, as the tray host reads it
  ASSERT_TRUE(test::wait_for([&] { return bool(watcher.item()); }, 20s));
  BusMenu menu(bus.address(), watcher.item()->first, watcher.item()->second);
  ASSERT_TRUE(menu.ok());
  std::vector<std::string> want = {"1 device online|disabled",
                                   "Gone box (offline)|disabled",
                                   "Late box (offline)|disabled",
                                   "> Tom & my_pc",
                                   "  Send clipboard",
                                   "  Send files\u2026",
                                   "  Send folder\u2026",
                                   "-",
                                   "Send clipboard to all",
                                   "Pause clipboard sync|[ ]",
                                   "-",
                                   "Open Bramblet",
                                   "Quit"};
  EXPECT_TRUE(test::wait_for([&] { return menu.rows() == want; }, 20s))
      << ::testing::PrintToString(menu.rows());

  // Pause: checked after the rebuild, and back on a second click.
  ASSERT_TRUE(menu.click("Pause clipboard sync|[ ]"));
  auto paused = want;
  paused[9] = "Pause clipboard sync|[x]";
  EXPECT_TRUE(test::wait_for([&] { return menu.rows() == paused; }, 10s))
      << ::testing::PrintToString(menu.rows());
  ASSERT_TRUE(menu.click("Pause clipboard sync|[x]"));
  EXPECT_TRUE(test::wait_for([&] { return menu.rows() == want; }, 10s))
      << ::testing::PrintToString(menu.rows());

  // The clipboard to the device: the job reports only a failure.
  ASSERT_TRUE(menu.click("  Send clipboard"));
  auto clip = notice(notifications, "Clipboard not sent", 20s);
  ASSERT_TRUE(clip) << titles(notifications);
  EXPECT_FALSE(clip->empty());

  // ---- the file manager's script for the device, run by sh: three
  // launches within a moment, one batch.
  fs::path script = tmp / "share/nautilus/scripts/Send with Bramblet/Send to Tom & my_pc";
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(script); }, 20s));
  fs::path outbox = tmp / "outbox";
  test::write_file(outbox / "a b.txt", "one");
  test::write_file(outbox / "it's \"q\".txt", "two");
  test::write_file(outbox / "last $x.txt", "three");
  auto script_env = env;
  script_env.push_back("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" + (outbox / "a b.txt").string() +
                       "\n" + (outbox / "it's \"q\".txt").string() + "\n\n" +
                       (outbox / "last $x.txt").string());
  LabProcess sh(lab.host_ns(1), {"sh", script.string()}, script_env);
  EXPECT_EQ(sh.wait_exit(20s), std::optional<int>(0));
  EXPECT_EQ(notice(notifications, "Sent to Tom & my_pc", 60s), "3 items (3 files)")
      << titles(notifications);
  EXPECT_EQ(notice(notifications, "Sending to Tom & my_pc", 1s), "3 items");
  // The receiver makes names safe for every file system ('"' goes): look
  // for what survives.
  for (const char* name : {"a b.txt", "it's ", "last $x.txt"})
    EXPECT_TRUE(hb->wait_line(
        [&](auto& l) {
          return l.rfind("file-received", 0) == 0 && l.find(name) != std::string::npos;
        },
        10s))
        << name;
  size_t sending = 0;
  for (auto& s : notifications.shown()) sending += s.title == "Sending to Tom & my_pc";
  EXPECT_EQ(sending, 1u) << titles(notifications);

  // ---- a device id nobody paired; a device that never comes; one that
  // comes online a few seconds after its batch was queued.
  test::write_file(outbox / "report.pdf", "pdf");
  std::string report = (outbox / "report.pdf").string();
  EXPECT_EQ(launch(lab, {"--send-to", uuid_v4_text(), report}, env), std::optional<int>(0));
  EXPECT_EQ(launch(lab, {"--send-to", gone.id, report}, env), std::optional<int>(0));
  EXPECT_EQ(launch(lab, {"--send-to", late.id, report}, env), std::optional<int>(0));
  EXPECT_EQ(notice(notifications, "Not sent"), "report.pdf: that device is no longer paired.")
      << titles(notifications);
  EXPECT_EQ(notice(notifications, "Sending to Late box"), "report.pdf");
  std::this_thread::sleep_for(3s);
  auto hc = host(lab, 3, late);
  EXPECT_TRUE(hc->wait_line([](auto& l) { return l.rfind("file-received", 0) == 0; }, 30s));
  EXPECT_EQ(notice(notifications, "Sent to Late box"), "report.pdf") << titles(notifications);
  EXPECT_EQ(notice(notifications, "Gone box is offline", 40s), "Not sent: report.pdf")
      << titles(notifications);

  // ---- Quit ends the program with 0.
  ASSERT_TRUE(menu.click("Quit"));
  EXPECT_EQ(program.wait_exit(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace bramblet
