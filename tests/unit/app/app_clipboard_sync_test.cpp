// The clipboard between devices: the watcher sending what the user copies to
// two online engines, echo suppression, sending on request, clips received
// and held, all on a display of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/app_state.h"
#include "app/clipboard_sync.h"
#include "app/context.h"
#include "app/engine_events.h"
#include "app/shell/testing.h"
#include "app/shell/x11_clipboard.h"
#include "core/history.h"
#include "support/private_display.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"
// Xlib (through the tools) last.
#include "support/clipboard_tools.h"

namespace bramblet {
namespace {

using namespace std::chrono_literals;
using test::Node;
using test::XclipOwner;

// Polls pred every 20 ms until it holds or limit has passed, and returns false on timeout; pred
// runs at least once, so a condition that already holds never waits.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One program for the whole test process (the app handle is set once): its
// engine "Desk" and two paired engines listening on 127.0.0.1.
struct World {
  // Declared first, so the display exists before the constructor body sets DISPLAY and before
  // anything below opens a connection to it.
  test::PrivateDisplay display;
  // All three engines share kPairKey and have fixed ids, so the ids can be written out in the
  // tests.
  Node desk{"Desk", test::kPairKey, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"};
  Node laptop{"Laptop", test::kPairKey, "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"};
  Node phone{"Phone", test::kPairKey, "cccccccc-cccc-4ccc-8ccc-cccccccccccc"};
  shell::AppHandle handle;
  AppPtr app;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> ui_events;
  std::vector<std::pair<std::string, std::string>> notifications;

  World() {
    setenv("DISPLAY", display.name().c_str(), 1);
    laptop.listen();
    phone.listen();
    test::pair(desk, laptop.as_peer());
    test::pair(desk, phone.as_peer());
    // The engine's events go through on_engine_event, the same entry point the tests call directly
    // to stand in for arrivals.
    desk.on_event([](const EngineEvent& e) { on_engine_event(e); });
    handle = shell::build(shell::Builder{}, generate_context());
    app = std::make_shared<App>(desk.shared(), nullptr);
    handle.manage(app);
    // Both observers append under mu; events_named and the file-received test take the same lock
    // to read.
    shell::testing::observe_events(
        handle, [this](const std::string&, const std::string& name, const Json& p) {
          std::lock_guard lk(mu);
          ui_events.push_back({name, dump_compact(p)});
        });
    shell::testing::observe_notifications(
        handle, [this](const std::string& title, const std::string& body) {
          std::lock_guard lk(mu);
          notifications.push_back({title, body});
        });
    set_app_handle(handle);
    start_clipboard_watcher(handle);
    // The watcher subscribes on its own thread: copy until a clip arrives.
    online();
    // Up to 40 copies, each with new text so the watcher sees a change, each waiting 1.5 s for the
    // laptop to receive it; the owner goes away at the end of each iteration.
    for (int i = 0; i < 40 && laptop.log().of<ev::ClipReceived>().empty(); ++i) {
      XclipOwner warm_up("UTF8_STRING", "warm-up " + std::to_string(i));
      eventually([&] { return !laptop.log().of<ev::ClipReceived>().empty(); }, 1500ms);
    }
  }
  // Presence is cleared first, so any engine not named here counts as offline; a fresh hello marks
  // the named ones online.
  void online(bool laptop_on = true, bool phone_on = true) {
    auto presence = desk.engine().lan_presence.lock();
    presence->clear();
    if (laptop_on) (*presence)[laptop.id()].hello = mono_now();
    if (phone_on) (*presence)[phone.id()].hello = mono_now();
  }
  // The change runs while the engine's settings lock is held, so the engine never sees a half-made
  // change.
  void settings(const std::function<void(Settings&)>& change) {
    change(*desk.engine().settings.lock());
  }
  std::vector<std::pair<std::string, std::string>> events_named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : ui_events)
      if (e.first == name) out.push_back(e);
    return out;
  }
};

// Built on first use, so the first test pays for pairing and warm-up; every later test shares the
// same engines, display and logs.
World& world() {
  static World* w = new World;  // threads of the program outlive every test
  return *w;
}

// The watcher and the connection threads never end, as in the program: the
// process ends the way the program's does, without running exit handlers
// (the leak check among them) under threads that are still working.
class EndLikeTheProgram : public ::testing::Environment {
 public:
  // _exit skips stdio's own flushing, hence the explicit flushes; the exit code follows the gtest
  // verdict taken before them.
  void TearDown() override {
    bool passed = ::testing::UnitTest::GetInstance()->Passed();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(passed ? 0 : 1);
  }
};
// The registration runs during static initialisation; g_end only gives that call a place to
// happen.
const auto* const g_end = ::testing::AddGlobalTestEnvironment(new EndLikeTheProgram);

// Texts of every clip the node has received, in arrival order; the tests compare counts taken
// before and after a copy.
std::vector<std::string> clips_at(Node& node) {
  std::vector<std::string> out;
  for (auto& c : node.log().of<ev::ClipReceived>())
    out.push_back(std::string(c.data.begin(), c.data.end()));
  return out;
}

std::vector<std::string> history_of(Node& node, std::string_view kind) {
  return test::history_texts(node, kind);
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

class ClipboardSync : public ::testing::Test {
 protected:
  // World is shared, so each test first restores what others change: both peers online, automatic
  // send and receive and images on, and not paused.
  void SetUp() override {
    w.online();
    w.settings([](Settings& s) {
      s.auto_send_clipboard = true;
      s.auto_receive_clipboard = true;
      s.sync_images = true;
    });
    w.app->paused = false;
  }
  // Copies text the way a user does, then waits until it reached both
  // engines (or, for expect_sent false, long enough to be sure it did not).
  void copy(const std::string& text, bool expect_sent, const char* why = "") {
    w.online();
    size_t laptop_before = clips_at(w.laptop).size();
    // The old owner is destroyed before the new one is made, so two owners never exist at once.
    owner_.reset();
    owner_ = std::make_unique<XclipOwner>("UTF8_STRING", text);
    if (expect_sent) {
      EXPECT_TRUE(eventually([&] {
        // Waits until the laptop has one clip more and the phone's latest clip is this text.
        return clips_at(w.laptop).size() > laptop_before && clips_at(w.phone).size() > 0 &&
               clips_at(w.phone).back() == text;
      })) << text
          << " " << why;
      EXPECT_EQ(clips_at(w.laptop).back(), text);
    } else {
      // Two passes of the watcher plus a read.
      std::this_thread::sleep_for(1500ms);
      // Only the laptop's count is compared, since it is the one snapshot taken before the copy.
      EXPECT_EQ(clips_at(w.laptop).size(), laptop_before) << text << " " << why;
    }
  }
  World& w = world();
  std::unique_ptr<XclipOwner> owner_;
};

// Only the last fingerprint is compared, so copying the same text twice sends once, while alpha,
// beta, alpha sends alpha again.
TEST_F(ClipboardSync, WatcherSendsNewContentOnceToEveryOnlineDevice) {
  copy("alpha", true);
  copy("alpha", false, "the same content again");
  copy("beta", true);
  copy("alpha", true, "A, B, A sends all three");
  EXPECT_EQ(w.app->last_clip.lock()->fingerprint,
            sha256(reinterpret_cast<const uint8_t*>("alpha"), 5));
  // Automatic sends write no history of their own.
  EXPECT_TRUE(history_of(w.desk, "sent").empty());
}

TEST_F(ClipboardSync, SkippedChangesRecordNothingAndSendAtTheNextChange) {
  struct Case {
    const char* what;
    std::function<void()> on, off;
  };
  const Case cases[] = {
      {"paused", [&] { w.app->paused = true; }, [&] { w.app->paused = false; }},
      {"automatic sending off",
       [&] { w.settings([](Settings& s) { s.auto_send_clipboard = false; }); },
       [&] { w.settings([](Settings& s) { s.auto_send_clipboard = true; }); }},
      {"no device online", [&] { w.desk.engine().lan_presence.lock()->clear(); }, [] {}},
  };
  // n makes every case's text unique, so it can never equal the last fingerprint by chance.
  int n = 0;
  // While a case blocks sending, a copy must neither send nor move last_clip; after off(), copying
  // the same text must send, which proves the blocked change left no trace.
  for (const auto& c : cases) {
    std::string text = std::string("skipped ") + c.what + std::to_string(n++);
    auto before = w.app->last_clip.lock()->fingerprint;
    c.on();
    size_t sent_before = clips_at(w.laptop).size();
    owner_ = std::make_unique<XclipOwner>("UTF8_STRING", text);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(clips_at(w.laptop).size(), sent_before) << c.what;
    EXPECT_EQ(w.app->last_clip.lock()->fingerprint, before) << c.what;
    c.off();
    copy(text, true, c.what);
  }
  // Marked by a password manager: neither sent nor recorded.
  auto before = w.app->last_clip.lock()->fingerprint;
  size_t sent_before = clips_at(w.laptop).size();
  {
    // An owner that also offers the password manager hint target; it stays for 1.5 s, then is
    // released.
    test::FakeOwner secret({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_EQ(clips_at(w.laptop).size(), sent_before);
  EXPECT_EQ(w.app->last_clip.lock()->fingerprint, before);
}

TEST_F(ClipboardSync, ReceivedClipIsAppliedAndNeverEchoed) {
  copy("before the echo", true);
  size_t sent_before = clips_at(w.laptop).size();
  // The CRLF in the received text is applied as LF, as the read below shows.
  on_engine_event(ev::ClipReceived{"Laptop", "text/plain", bytes_of("from\r\nlaptop")});
  EXPECT_EQ(test::xclip_read("UTF8_STRING"), "from\nlaptop");
  EXPECT_EQ(history_of(w.desk, "clip").back(), "Clipboard from Laptop");
  std::this_thread::sleep_for(1500ms);
  // After the 800 ms, the same content offered anew finds the same digest.
  owner_ = std::make_unique<XclipOwner>("UTF8_STRING", "from\nlaptop");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(clips_at(w.laptop).size(), sent_before);
  EXPECT_TRUE(w.events_named("held").empty());
}

TEST_F(ClipboardSync, ShareClipboardAnswersAndHistory) {
  const std::string gone = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
  w.settings([&](Settings& s) {
    std::erase_if(s.peers, [&](const Peer& p) { return p.id == gone; });
    // A peer at a port nobody listens on, so a send to it fails; it is erased first so a rerun
    // does not add it twice, and removed at the end of the test.
    s.peers.push_back({gone, "Gone", "linux", "127.0.0.1", test::closed_port()});
  });
  using Answer = std::variant<size_t, std::string>;
  // The answer is a count of devices on success, or a message to show.
  EXPECT_EQ(share_clipboard(w.handle, {}), Answer(std::string("No devices online.")));
  { test::FakeOwner nobody({}); }
  EXPECT_EQ(
      share_clipboard(w.handle, {w.laptop.id()}),
      Answer(std::string("The clipboard is empty (or holds something Bramblet can't send).")));

  owner_ = std::make_unique<XclipOwner>("UTF8_STRING", "shared by hand");
  EXPECT_EQ(share_clipboard(w.handle, {w.laptop.id()}), Answer(size_t{1}));
  EXPECT_EQ(share_clipboard(w.handle, {w.laptop.id(), w.phone.id()}), Answer(size_t{2}));
  auto sent = history_of(w.desk, "sent");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], "Clipboard sent to 1 device");
  EXPECT_EQ(sent.back(), "Clipboard sent to 2 devices");
  EXPECT_EQ(w.events_named("history").back().second.find("Clipboard sent to 2 devices") !=
                std::string::npos,
            true);

  owner_ = std::make_unique<XclipOwner>("UTF8_STRING", "nobody takes it");
  EXPECT_EQ(share_clipboard(w.handle, {gone}),
            Answer(std::string("The clipboard could not be sent.")));
  // The fingerprint follows the clipboard even when the send fails.
  EXPECT_EQ(w.app->last_clip.lock()->fingerprint,
            sha256(reinterpret_cast<const uint8_t*>("nobody takes it"), 15));
  w.settings(
      [&](Settings& s) { std::erase_if(s.peers, [&](const Peer& p) { return p.id == gone; }); });
}

// With automatic receiving off, a clip is held; pausing holds one too, and a newer held clip
// replaces the older one. Each held clip writes a history entry and a "held" event whose payload
// is the sender's name as a JSON string.
TEST_F(ClipboardSync, HeldClipsWaitAndAreTakenOnRequest) {
  w.settings([](Settings& s) { s.auto_receive_clipboard = false; });
  size_t held_before = w.events_named("held").size();
  on_engine_event(ev::ClipReceived{"Laptop", "text/plain", bytes_of("first")});
  w.settings([](Settings& s) { s.auto_receive_clipboard = true; });
  w.app->paused = true;  // paused holds as well
  on_engine_event(ev::ClipReceived{"Phone", "text/plain", bytes_of("second")});
  {
    auto held = w.app->held.lock();
    ASSERT_TRUE(*held);
    EXPECT_EQ((*held)->from, "Phone");
  }
  auto clips = history_of(w.desk, "clip");
  ASSERT_GE(clips.size(), 2u);
  EXPECT_EQ(clips[clips.size() - 2], "Clipboard from Laptop is waiting");
  EXPECT_EQ(clips.back(), "Clipboard from Phone is waiting");
  auto held_events = w.events_named("held");
  ASSERT_EQ(held_events.size(), held_before + 2);
  EXPECT_EQ(held_events[held_before].second, R"("Laptop")");
  EXPECT_EQ(held_events[held_before + 1].second, R"("Phone")");
  EXPECT_NE(test::xclip_read("UTF8_STRING"), "second");

  copy_held_clip(w.handle);
  EXPECT_TRUE(eventually([] { return test::xclip_read("UTF8_STRING") == "second"; }));
  EXPECT_FALSE(*w.app->held.lock());
  copy_held_clip(w.handle);  // nothing held: nothing happens
  size_t errors = history_of(w.desk, "error").size();

  // An image that cannot be decoded: an error entry, and the clip is gone.
  on_engine_event(ev::ClipReceived{"Phone", "image/png", bytes_of("not a png")});
  // The undecodable image is dropped when taken, and an error entry is written in its place.
  copy_held_clip(w.handle);
  EXPECT_TRUE(eventually([&] { return history_of(w.desk, "error").size() > errors; }));
  EXPECT_EQ(history_of(w.desk, "error").back(),
            "Clipboard from Phone not copied: it is an unreadable image");
  EXPECT_FALSE(*w.app->held.lock());

  // Applied directly, the same image gives the same error and holds nothing.
  w.app->paused = false;
  // Now unpaused with receiving on, the clip is applied at once instead of being held.
  on_engine_event(ev::ClipReceived{"Laptop", "image/png", bytes_of("not a png")});
  EXPECT_EQ(history_of(w.desk, "error").back(),
            "Clipboard from Laptop not copied: it is an unreadable image");
  EXPECT_FALSE(*w.app->held.lock());
}

TEST_F(ClipboardSync, ReceivedFilesAreAnnounced) {
  size_t history_events = w.events_named("history").size();
  // The notification body is the file name with its invalid UTF-8 byte replaced by U+FFFD (bytes
  // EF BF BD); a path of "/" gives an empty body.
  on_engine_event(ev::FileReceived{"Laptop", "/dl/report \xff.pdf"});
  on_engine_event(ev::FileReceived{"Phone", "/"});
  // mu stays locked for the rest of the test while notifications and ui_events are read.
  std::lock_guard lk(w.mu);
  ASSERT_EQ(w.notifications.size(), 2u);
  EXPECT_EQ(w.notifications[0], (std::pair<std::string, std::string>{"Received from Laptop",
                                                                     "report \xef\xbf\xbd.pdf"}));
  EXPECT_EQ(w.notifications[1], (std::pair<std::string, std::string>{"Received from Phone", ""}));
  size_t now = 0;
  for (auto& e : w.ui_events) now += e.first == "history";
  EXPECT_EQ(now, history_events);  // no UI event of its own
}

}  // namespace
}  // namespace bramblet
