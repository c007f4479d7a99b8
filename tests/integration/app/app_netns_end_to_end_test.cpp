// Two real programs, each on a host of a private network with its own
// display, session bus, notification server, data folder and download
// folder, holding one sync key: they find each other and pair by
// themselves, and what one side sends lands on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "app/png_codec.h"
#include "core/analytics/analytics.h"
#include "core/engine.h"
#include "core/json.h"
#include "core/keys.h"
#include "core/settings.h"
#include "core/transfer/receive.h"
#include "core/util/random.h"
#include "support/netns_lab.h"
#include "support/private_display.h"
#include "support/program_harness.h"
#include "support/relay_fake.h"
#include "support/test_support.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xutil.h>
#include "support/clipboard_tools.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LabProcess;

const char* kKey = "END-TO-END-KEY-2345";

// One machine: its display, bus and notification server live in the test's
// own network namespace (unix sockets reach across), the program runs on its
// host of the lab.
struct Machine {
  // The folder name goes into the bus address, so it has no spaces.
  Machine(const fs::path& folder, std::string name_) : name(std::move(name_)), dir(folder) {
    fs::create_directories(downloads());
    bus = std::make_unique<test::PrivateBus>(dir);
    notifications = std::make_unique<test::FakeNotifications>(bus->address());
  }
  // Ended before the display and the bus it uses.
  ~Machine() { program.reset(); }

  fs::path data() const { return dir / "data"; }
  fs::path downloads() const { return dir / "downloads"; }

  void write_settings(const std::string& key) {
    test::write_file(data() / "settings.json",
                     serialize_settings(test::device_settings(id, name, key, downloads())));
    // Usage data already declined, so the window opens without the
    // first-run questions.
    AnalyticsState usage;
    usage.consent = false;
    test::write_file(data() / "analytics.json", serialize_analytics_file(usage));
  }

  std::vector<std::string> env() const {
    return test::env_entries(test::program_env(dir, display.name(), bus->address(), data()));
  }

  void start(test::NetnsLab& lab, int host) {
    program = std::make_unique<LabProcess>(
        lab.host_ns(host), std::vector<std::string>{BRAMBLET_EXE, "--minimized"}, env());
  }

  std::vector<Peer> peers() const {
    auto s = parse_settings(test::read_file(data() / "settings.json"));
    return s ? s->peers : std::vector<Peer>{};
  }

  std::string name;
  fs::path dir;
  std::string id = uuid_v4_text();
  test::PrivateDisplay display;
  std::unique_ptr<test::PrivateBus> bus;
  std::unique_ptr<test::FakeNotifications> notifications;
  std::unique_ptr<LabProcess> program;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netns_usable()) GTEST_SKIP() << "needs root and ip netns";
    lab = std::make_unique<test::NetnsLab>(2);
    ASSERT_TRUE(lab->ok());
    a = std::make_unique<Machine>(tmp / "a", "Desk A");
    b = std::make_unique<Machine>(tmp / "b", "Desk B");
    for (Machine* m : {a.get(), b.get()}) {
      ASSERT_TRUE(m->display.ok());
      ASSERT_TRUE(m->notifications->ready());
      m->write_settings(key);
    }
    ASSERT_NO_FATAL_FAILURE(before_start());
    a->start(*lab, 1);
    b->start(*lab, 2);
    ASSERT_TRUE(a->program->running() && b->program->running());
  }
  void TearDown() override {
    // Programs first, then their displays and buses, then the network.
    a.reset();
    b.reset();
    lab.reset();
  }
  // Called once the lab and the machines exist, before the programs start.
  virtual void before_start() {}

  // Whether m stored the other as a peer at the other's lab address.
  bool paired(const Machine& m, const Machine& other, int other_host) {
    auto peers = m.peers();
    return std::any_of(peers.begin(), peers.end(), [&](const Peer& p) {
      return p.id == other.id && p.name == other.name && p.ip == lab->host_ip(other_host);
    });
  }

  void wait_paired() {
    ASSERT_TRUE(test::wait_for([&] { return paired(*a, *b, 2) && paired(*b, *a, 1); }, 60s));
  }

  // Points DISPLAY, which xclip and the other X tools read, at a machine's
  // display; the test's own comes back when this ends.
  class OnDisplay {
   public:
    OnDisplay() {
      if (const char* d = getenv("DISPLAY")) saved_ = d;
    }
    ~OnDisplay() {
      if (saved_)
        setenv("DISPLAY", saved_->c_str(), 1);
      else
        unsetenv("DISPLAY");
    }
    OnDisplay(const OnDisplay&) = delete;
    OnDisplay& operator=(const OnDisplay&) = delete;
    void use(const Machine& m) { setenv("DISPLAY", m.display.name().c_str(), 1); }

   private:
    std::optional<std::string> saved_;
  };

  // The notifications m was shown, as "title|body" lines.
  static std::vector<std::string> shown(const Machine& m) {
    std::vector<std::string> out;
    for (auto& n : m.notifications->shown()) out.push_back(n.title + "|" + n.body);
    return out;
  }
  static bool was_shown(const Machine& m, const std::string& line) {
    auto all = shown(m);
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Runs a program against m's display; its standard output, or none when
  // it fails.
  static std::optional<std::string> run_on(const Machine& m, const std::vector<std::string>& args) {
    OnDisplay display;
    display.use(m);
    return test::program_output(args);
  }

  // Where to click on m's screen for the first device under "Send to": the
  // middle of the first filled button of the page's primary colour below the
  // Send view's dashed drop zone (the Devices view has a primary button of
  // its own, and no dashed border). None while no such button shows.
  static std::optional<std::pair<int, int>> send_to_button(const Machine& m) {
    Display* d = XOpenDisplay(m.display.name().c_str());
    if (!d) return std::nullopt;
    XWindowAttributes wa{};
    XGetWindowAttributes(d, DefaultRootWindow(d), &wa);
    std::optional<std::pair<int, int>> found;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(wa.width),
                                static_cast<unsigned>(wa.height), AllPlanes, ZPixmap)) {
      // Light and dark values of --br-color-primary and --br-color-border-strong.
      const std::vector<uint32_t> primary = {0x3A50DD, 0x4A62EE};
      const std::vector<uint32_t> border = {0x7F89A3, 0x66718F};
      auto is = [&](const std::vector<uint32_t>& colours, int x, int y) {
        unsigned long px = XGetPixel(img, x, y);
        for (uint32_t want : colours) {
          bool near = true;
          for (int shift : {16, 8, 0})
            near = near && std::abs(static_cast<int>((px >> shift) & 0xFF) -
                                    static_cast<int>((want >> shift) & 0xFF)) <= 8;
          if (near) return true;
        }
        return false;
      };
      // Right of the sidebar, which holds the blue mark.
      const int from_x = wa.width / 4;
      int below = -1;  // the last row of dashes
      for (int y = 0; y < wa.height; ++y) {
        // Dashes are runs of one length at one spacing; text of a like
        // colour is not that regular.
        std::vector<std::pair<int, int>> runs;  // start, length
        for (int x = from_x; x < wa.width; ++x) {
          if (!is(border, x, y)) continue;
          if (!runs.empty() && runs.back().first + runs.back().second == x)
            runs.back().second += 1;
          else
            runs.push_back({x, 1});
        }
        int regular = 0;
        for (size_t i = 2; i < runs.size(); ++i) {
          int len = runs[i - 1].second, gap = runs[i].first - runs[i - 1].first;
          regular += len >= 3 && std::abs(len - runs[i - 2].second) <= 1 &&
                     std::abs(gap - (runs[i - 1].first - runs[i - 2].first)) <= 1;
        }
        if (regular >= 15) below = y;
      }
      for (int y = below + 1; below >= 0 && y < wa.height && !found; ++y) {
        int run = 0;
        for (int x = from_x; x < wa.width && !found; ++x) {
          run = is(primary, x, y) ? run + 1 : 0;
          if (run < 40) continue;
          // As tall as a button, not a line.
          int left = x - run + 1, bottom = y;
          while (bottom + 1 < wa.height && is(primary, left + 2, bottom + 1)) ++bottom;
          if (bottom - y >= 16) found = std::make_pair(left + 20, (y + bottom) / 2);
        }
      }
      XDestroyImage(img);
    }
    XCloseDisplay(d);
    return found;
  }

  // Whether B's history holds an entry of this kind and text.
  bool in_history(const Machine& m, const std::string& kind, const std::string& text) {
    auto h = parse_json_strict(test::read_file(m.data() / "history.json"));
    if (!h || !h->is_array()) return false;
    for (auto& e : *h)
      if (e.is_object() && e["kind"] == kind && e["text"] == text) return true;
    return false;
  }

  std::string key = kKey;
  test::TempDir tmp;
  std::unique_ptr<test::NetnsLab> lab;
  std::unique_ptr<Machine> a, b;
};

TEST_F(EndToEnd, ProgramsPairByThemselves) {
  // The newcomer's first hello is answered at once; a generous limit for a
  // loaded machine where the programs take a while to come up.
  EXPECT_TRUE(test::wait_for([&] { return paired(*a, *b, 2) && paired(*b, *a, 1); }, 60s))
      << "A's peers: " << a->peers().size() << ", B's peers: " << b->peers().size();
  // The history entry follows the stored peer.
  EXPECT_TRUE(test::wait_for(
      [&] {
        return test::read_file(b->data() / "history.json")
                   .find("Paired with Desk A (linux, " + lab->host_ip(1) + ")") !=
               std::string::npos;
      },
      10s))
      << test::read_file(b->data() / "history.json");
  // Nothing went wrong enough to tell the user.
  for (Machine* m : {a.get(), b.get()})
    for (auto& n : m->notifications->shown()) ADD_FAILURE() << m->name << ": " << n.title;
}

TEST_F(EndToEnd, TextAndImageCopiedOnOneAppearOnTheOther) {
  wait_paired();
  OnDisplay display;

  const std::string text = "Meeting at 10:30 \xE2\x80\x94 room 4\n";
  {
    display.use(*a);
    test::XclipOwner owner("UTF8_STRING", text);
    display.use(*b);
    EXPECT_TRUE(test::wait_for([&] { return test::xclip_read("UTF8_STRING") == text; }, 30s))
        << "B's clipboard: " << test::xclip_read("UTF8_STRING").value_or("(none)");
  }
  EXPECT_TRUE(test::wait_for([&] { return in_history(*b, "clip", "Clipboard from Desk A"); }, 10s))
      << test::read_file(b->data() / "history.json");

  RgbaImage picture{64, 48, test::test_pixels(64, 48, 7)};
  auto png = encode_png(picture);
  ASSERT_TRUE(png);
  {
    display.use(*a);
    test::XclipOwner owner("image/png", std::string(png->begin(), png->end()));
    display.use(*b);
    std::optional<RgbaImage> got;
    EXPECT_TRUE(test::wait_for(
        [&] {
          auto bytes = test::xclip_read("image/png");
          if (!bytes) return false;
          got = decode_png(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
          return got && got->pixels == picture.pixels;
        },
        30s));
    if (got) {
      EXPECT_EQ(std::make_pair(got->width, got->height), std::make_pair(64u, 48u));
    }
  }
}

TEST_F(EndToEnd, FileSentFromTheCommandLineLandsWhole) {
  wait_paired();
  // Several pieces of the stream, and a name with a space.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  fs::path file = tmp / "outbox" / "quarterly report.pdf";
  test::write_file(file, content);

  // A second launch on A hands the batch to the running copy and leaves.
  LabProcess launch(lab->host_ns(1), {BRAMBLET_EXE, "--send-to", b->id, file.string()}, a->env());
  EXPECT_EQ(launch.wait_exit(30s), std::optional<int>(0));

  fs::path landed = b->downloads() / "quarterly report.pdf";
  EXPECT_TRUE(test::wait_for([&] { return test::read_file(landed) == content; }, 60s));
  EXPECT_TRUE(
      test::wait_for([&] { return was_shown(*a, "Sent to Desk B|quarterly report.pdf"); }, 30s));
  EXPECT_TRUE(was_shown(*a, "Sending to Desk B|quarterly report.pdf"));
  EXPECT_TRUE(test::wait_for(
      [&] { return was_shown(*b, "Received from Desk A|quarterly report.pdf"); }, 30s));
  std::string size = format_size(content.size());
  EXPECT_TRUE(
      in_history(*b, "received", "Received quarterly report.pdf (" + size + ") from Desk A"))
      << test::read_file(b->data() / "history.json");
  EXPECT_TRUE(test::wait_for(
      [&] { return in_history(*a, "sent", "Sent quarterly report.pdf (" + size + ") to Desk B"); },
      10s))
      << test::read_file(a->data() / "history.json");
  // Nothing but the file itself in B's folder.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(b->downloads())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
}

TEST_F(EndToEnd, FileStagedInTheWindowAndSentFromItLandsWhole) {
  wait_paired();
  std::string content(600 * 1024 + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 2);
  fs::path file = tmp / "outbox" / "site plan.png";
  test::write_file(file, content);

  // A second launch with a path stages it in the running copy, whose window
  // opens on the Send view with a button for each device online.
  LabProcess launch(lab->host_ns(1), {BRAMBLET_EXE, file.string()}, a->env());
  EXPECT_EQ(launch.wait_exit(30s), std::optional<int>(0));
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(test::wait_for([&] { return (button = send_to_button(*a)).has_value(); }, 60s))
      << "A's window never showed a device to send to";

  // A click on B's button sends the staged file through the page's
  // send_files command.
  ASSERT_TRUE(run_on(*a, {"xdotool", "mousemove", std::to_string(button->first),
                          std::to_string(button->second), "click", "1"}));

  fs::path landed = b->downloads() / "site plan.png";
  EXPECT_TRUE(test::wait_for([&] { return test::read_file(landed) == content; }, 60s))
      << "B's folder holds " << (fs::exists(landed) ? fs::file_size(landed) : 0) << " bytes";
  std::string size = format_size(content.size());
  EXPECT_TRUE(test::wait_for(
      [&] { return in_history(*a, "sent", "Sent site plan.png (" + size + ") to Desk B"); }, 30s))
      << test::read_file(a->data() / "history.json");
  EXPECT_TRUE(in_history(*b, "received", "Received site plan.png (" + size + ") from Desk A"))
      << test::read_file(b->data() / "history.json");
  EXPECT_TRUE(
      test::wait_for([&] { return was_shown(*b, "Received from Desk A|site plan.png"); }, 30s));
}

// The same two machines holding a long key, with the relay service's name
// leading, inside the lab, to the test's fake service.
class EndToEndThroughRelay : public EndToEnd {
 protected:
  EndToEndThroughRelay() { key = generate_long_key(); }

  void before_start() override {
    // The built-in address: https://HOST[:PORT]
    std::string host = builtin_relay_url();
    host = host.substr(host.find("://") + 3);
    host = host.substr(0, host.find('/'));
    uint16_t port = 443;
    if (size_t colon = host.find(':'); colon != std::string::npos) {
      port = static_cast<uint16_t>(std::stoi(host.substr(colon + 1)));
      host = host.substr(0, colon);
    }
    relay = std::make_unique<test::FakeRelay>(std::vector<std::string>{host, "127.0.0.1"});
    ASSERT_TRUE(relay->ok());
    std::string authority = test::read_file(relay->ca_file());
    std::string config = test::read_file("/etc/ssl/openssl.cnf");
    for (int h : {1, 2}) {
      // The service's name resolves to the host's own loopback, where a door
      // leads to the fake; the host trusts the fake's authority alone.
      ASSERT_TRUE(lab->set_etc_file(h, "hosts", "127.0.0.1 localhost\n127.0.0.1 " + host + "\n"));
      ASSERT_TRUE(lab->set_etc_file(h, "ssl/certs/ca-certificates.crt", authority));
      ASSERT_TRUE(lab->set_etc_file(h, "ssl/openssl.cnf", config));
      doors.push_back(std::make_unique<test::LoopbackDoor>(lab->host_ns(h), port, relay->port()));
      ASSERT_TRUE(doors.back()->ok());
    }
  }
  void TearDown() override {
    EndToEnd::TearDown();
    doors.clear();
    relay.reset();
  }

  std::unique_ptr<test::FakeRelay> relay;
  std::vector<std::unique_ptr<test::LoopbackDoor>> doors;
};

TEST_F(EndToEndThroughRelay, ClipCrossesThroughTheRelayWithTheLinkDown) {
  wait_paired();
  // Both programs hold a socket with the service.
  ASSERT_TRUE(test::wait_for(
      [&] {
        return relay->count("connected " + a->id) > 0 && relay->count("connected " + b->id) > 0;
      },
      60s))
      << "the fake relay saw " << relay->log().size() << " events";

  ASSERT_TRUE(lab->set_link(1, false));
  size_t frames_to_b = relay->count("frame " + b->id);
  const std::string text = "Sent while the cable was out";
  {
    OnDisplay display;
    display.use(*a);
    test::XclipOwner owner("UTF8_STRING", text);
    display.use(*b);
    EXPECT_TRUE(test::wait_for([&] { return test::xclip_read("UTF8_STRING") == text; }, 60s))
        << "B's clipboard: " << test::xclip_read("UTF8_STRING").value_or("(none)");
  }
  EXPECT_TRUE(test::wait_for([&] { return in_history(*b, "clip", "Clipboard from Desk A"); }, 10s))
      << test::read_file(b->data() / "history.json");
  // Only the relay could have carried it.
  EXPECT_GT(relay->count("frame " + b->id), frames_to_b);
}

}  // namespace
}  // namespace bramblet
