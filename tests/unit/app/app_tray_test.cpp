// The tray menu built from the live state, and the clicks that change state
// without leaving the GUI thread.
#include <gtest/gtest.h>

#include "app/tray.h"
#include "support/app_harness.h"

namespace bramblet {
namespace {

using Item = shell::MenuItem;

// Three fixed device ids. In the menu they follow "off:", "clip:", "files:" or "folder:" in item
// ids.
const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";
const std::string kC = "33333333-3333-4333-8333-333333333333";

// One line per row: kind, id, text, state; a submenu's children indented.
std::vector<std::string> rows(const std::vector<Item>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (auto& i : menu) {
    if (i.kind == Item::Kind::Separator) {
      out.push_back(indent + "-");
      continue;
    }
    std::string line = indent + (i.kind == Item::Kind::Submenu ? "> " : "") + i.id + "|" + i.text;
    if (!i.enabled) line += "|disabled";
    if (i.kind == Item::Kind::Check) line += i.checked ? "|[x]" : "|[ ]";
    out.push_back(line);
    for (auto& c : rows(i.children, indent + "  ")) out.push_back(c);
  }
  return out;
}

// Order: status, one row per device in harness order, separator, clip-all, the optional held-clip
// row, then the pause check, a separator, open and quit.
TEST(TrayMenu, RowsFollowDevicesKeyHeldClipAndPause) {
  struct Case {
    const char* what;
    bool key;
    std::vector<std::string> online;
    bool held;
    bool paused;
    std::vector<std::string> want;
  };
  const std::vector<std::string> tail_unpaused = {"pause|Pause clipboard sync|[ ]", "-",
                                                  "open|Open Bramblet", "quit|Quit"};
  // Appends the fixed ending and ticks pause when paused is set.
  auto with_tail = [&](std::vector<std::string> head, bool paused = false) {
    auto t = tail_unpaused;
    if (paused) t[0] = "pause|Pause clipboard sync|[x]";
    head.insert(head.end(), t.begin(), t.end());
    return head;
  };
  // Offline devices become disabled "(offline)" rows, and online ones become submenus with an
  // empty id holding three send actions. Without a key the status asks for setup and clip-all is
  // disabled. The status counts online devices, using the singular for one.
  std::vector<Case> cases = {
      {"no key, all offline",
       false,
       {},
       false,
       false,
       with_tail({"status|Set up a sync key to start|disabled",
                  "off:" + kA + "|Tom & Jerry (offline)|disabled",
                  "off:" + kB + "|my_pc (offline)|disabled",
                  "off:" + kC + "|Desk (offline)|disabled", "-",
                  "clip-all|Send clipboard to all|disabled"})},
      {"one online between two offline, held clip, paused",
       true,
       {kB},
       true,
       true,
       with_tail(
           {"status|1 device online|disabled", "off:" + kA + "|Tom & Jerry (offline)|disabled",
            "> |my_pc", "  clip:" + kB + "|Send clipboard", "  files:" + kB + "|Send files\u2026",
            "  folder:" + kB + "|Send folder\u2026", "off:" + kC + "|Desk (offline)|disabled", "-",
            "clip-all|Send clipboard to all", "held|Copy clipboard from R&D laptop"},
           true)},
      {"all online",
       true,
       {kA, kB, kC},
       false,
       false,
       with_tail({"status|3 devices online|disabled", "> |Tom & Jerry",
                  "  clip:" + kA + "|Send clipboard", "  files:" + kA + "|Send files\u2026",
                  "  folder:" + kA + "|Send folder\u2026", "> |my_pc",
                  "  clip:" + kB + "|Send clipboard", "  files:" + kB + "|Send files\u2026",
                  "  folder:" + kB + "|Send folder\u2026", "> |Desk",
                  "  clip:" + kC + "|Send clipboard", "  files:" + kC + "|Send files\u2026",
                  "  folder:" + kC + "|Send folder\u2026", "-", "clip-all|Send clipboard to all"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::AppHarness h(dir.path(), {{kA, "Tom & Jerry"}, {kB, "my_pc"}, {kC, "Desk"}}, c.key);
    for (auto& id : c.online) h.online(id);
    // A clip stored in held adds a row that copies it, named by its sender.
    if (c.held) *h.app->held.lock() = ev::ClipReceived{"R&D laptop", "text/plain", {'x'}};
    h.app->paused = c.paused;
    EXPECT_EQ(rows(build_tray_menu(h.handle)), c.want);
  }

  // No device at all: the separator follows the status line directly.
  test::TempDir dir;
  // With no devices the status reads "No devices online", and clip-all is disabled.
  test::AppHarness h(dir.path(), {}, true);
  EXPECT_EQ(rows(build_tray_menu(h.handle)),
            with_tail({"status|No devices online|disabled", "-",
                       "clip-all|Send clipboard to all|disabled"}));
}

// Each "pause" click toggles the flag. Row ids without an action, empty or malformed ids, and
// "files" with no device id leave the state alone.
TEST(TrayMenu, PauseFlipsAndUnknownIdsDoNothing) {
  test::TempDir dir;
  test::AppHarness h(dir.path(), {{kA, "Desk"}}, true);
  on_tray_menu_event(h.handle, "pause");
  EXPECT_TRUE(h.app->paused);
  on_tray_menu_event(h.handle, "pause");
  EXPECT_FALSE(h.app->paused);
  for (std::string id : {std::string("status"), "off:" + kA, std::string("bogus"), std::string(),
                         std::string(":"), std::string("files")})
    on_tray_menu_event(h.handle, id);
  EXPECT_FALSE(h.app->paused);
  // pause_menu_item builds the check item directly from the flag it is given.
  EXPECT_EQ(pause_menu_item(h.handle, true).checked, true);
  EXPECT_EQ(pause_menu_item(h.handle, false).kind, Item::Kind::Check);
}

}  // namespace
}  // namespace bramblet
