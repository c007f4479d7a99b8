// The file manager's "Send to {}" scripts: their names, their text to the
// byte, when the folder is rewritten, and the script itself run by sh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "app/launch/file_manager_scripts.h"
#include "support/app_harness.h"
#include "support/netns_lab.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two device ids, one lowercase and one uppercase, both accepted as ids; in byte order kB sorts
// before kA because "B" comes before "a".
const std::string kA = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string kB = "BBBBBBBB-2222-4222-8222-222222222222";

// Builds a Linux peer with no address and port zero, since only the id and name matter to the
// scripts.
Peer peer(std::string id, std::string name) {
  return Peer{std::move(id), std::move(name), "linux", "", 0};
}

TEST(Scripts, FileNames) {
  struct Case {
    std::string name, want;
  };
  // Seventy zero-width spaces, each followed by an x: the zero-width characters are dropped before
  // the length cap, which leaves exactly 60 x's.
  std::string zw70;
  for (int i = 0; i < 70; i++) zw70 += "\u200Bx";
  // Names lose control, format and bidi characters and have slashes turned into hyphens. Outer
  // spaces are trimmed and inner ones kept. The result is cut to 60 characters and trimmed again,
  // so 59 a's, two spaces and b give just the 59 a's. A name left empty becomes "device", and
  // invalid UTF-8 becomes U+FFFD.
  for (auto& c : std::vector<Case>{
           {"Laptop", "Laptop"},
           {"Desk/PC", "Desk-PC"},
           {"\u200B\u200B\u200B", "device"},
           {"", "device"},
           {"  \t ", "device"},
           {std::string(80, 'a'), std::string(60, 'a')},
           {zw70, std::string(60, 'x')},
           {" \u00A0Tom \u202E&\u2060 Jerry\x7F\xC2\x85 ", "Tom & Jerry"},
           {"a\nb\u200Dc\uFEFF", "abc"},
           {std::string(59, 'a') + "  b", std::string(59, 'a')},
           {"\xff name", "\uFFFD name"},
       })
    EXPECT_EQ(script_file_name(c.name), "Send to " + c.want) << c.name;
}

TEST(Scripts, TextAndSignature) {
  // The program path is single-quoted, with each quote written as '\'' so an apostrophe survives.
  // The loop reads the selected paths one per line, also takes a last line that has no newline,
  // skips empty lines, and starts each launch in the background with its output discarded.
  EXPECT_EQ(script_text("/opt/it's/app", kA),
            "#!/bin/sh\nprintf '%s' \"$NAUTILUS_SCRIPT_SELECTED_FILE_PATHS\" | while IFS= read -r "
            "f || [ -n \"$f\" ]; do\n  [ -n \"$f\" ] && '/opt/it'\\''s/app' --send-to " +
                kA + " \"$f\" >/dev/null 2>&1 &\ndone\n");
  // Invalid UTF-8 in the program path becomes U+FFFD inside the quotes.
  EXPECT_NE(script_text("/opt/\xff", kA).find("'/opt/\uFFFD'"), std::string::npos);
  // Entries are ordered by id bytes, so kB comes before kA whatever the list order, and names go
  // in unescaped.
  EXPECT_EQ(script_signature(true, {peer(kA, "b=1;x"), peer(kB, "Desk")}),
            "true|" + kB + "=Desk;" + kA + "=b=1;x");
  // The menu flag leads, so turning the menu off changes the signature even when the devices stay
  // the same.
  EXPECT_EQ(script_signature(true, {}), "true|");
  EXPECT_EQ(script_signature(false, {peer(kA, "A")}), "false|" + kA + "=A");
}

// A data home of the test's own with a "nautilus" folder, the program named
// through APPIMAGE, and no BRAMBLET_DATA_DIR.
class ScriptsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test points the data home and the program path into its own temporary folder.
    setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
    setenv("APPIMAGE", exe.c_str(), 1);
    unsetenv("BRAMBLET_DATA_DIR");
    folder = dir / "share/nautilus/scripts/Send with Bramblet";
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("APPIMAGE");
  }
  // The folder's files: name → text; mode 0755 checked on the way.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // symlink_status does not follow a link, so a link in the folder's place counts as no folder.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return out;
    for (auto& e : fs::directory_iterator(folder)) {
      struct stat st;
      EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
      // Only the permission bits are compared: each script must be exactly 0755 and a regular
      // file, not a link.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << e.path();
      EXPECT_TRUE(S_ISREG(st.st_mode));
      out[e.path().filename().string()] = test::read_file(e.path());
    }
    return out;
  }
  void set_peers(test::AppHarness& h, std::vector<Peer> peers, bool menu = true) {
    auto s = h.engine->settings.lock();
    s->peers = std::move(peers);
    s->explorer_menu = menu;
  }

  test::TempDir dir;
  // The path holds an apostrophe and a space, which exercises the quoting in the script text.
  std::string exe = (dir / "it's here/bramblet").string();
  fs::path folder;
};

TEST_F(ScriptsFolder, FollowsDevicesAndMenuSetting) {
  test::AppHarness h(dir / "data", {{kA, "Laptop"}, {kB, "Desk/PC"}});
  // No "nautilus" folder: nothing is created, and the signature is kept, so
  // a folder made later waits for the next change.
  refresh_nautilus_scripts(h.handle);
  // Without a nautilus folder, nothing under the data home is created.
  EXPECT_FALSE(fs::exists(dir / "share"));
  fs::create_directories(dir / "share/nautilus");
  refresh_nautilus_scripts(h.handle);
  EXPECT_FALSE(fs::exists(folder));

  // The entry with a malformed id gets no script.
  set_peers(h, {peer(kA, "Laptop"), peer(kB, "Desk/PC"), peer("not-an-id", "Odd")});
  refresh_nautilus_scripts(h.handle);
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"Send to Desk-PC", script_text(exe, kB)},
                         {"Send to Laptop", script_text(exe, kA)},
                     }));

  // A rename replaces the script; equal cleaned names keep the later id's.
  set_peers(h, {peer(kA, "Desk\u200B/PC"), peer(kB, "Desk/PC ")});
  refresh_nautilus_scripts(h.handle);
  EXPECT_EQ(files(),
            (std::map<std::string, std::string>{{"Send to Desk-PC", script_text(exe, kA)}}));

  // Turning the menu off removes the folder. Turning it back on with the same device writes the
  // folder again, with the name that cleans to nothing becoming "device".
  set_peers(h, {peer(kA, "\u200B")}, false);
  refresh_nautilus_scripts(h.handle);
  EXPECT_FALSE(fs::exists(folder));
  set_peers(h, {peer(kA, "\u200B")}, true);
  refresh_nautilus_scripts(h.handle);
  EXPECT_EQ(files(),
            (std::map<std::string, std::string>{{"Send to device", script_text(exe, kA)}}));

  // No device: the folder goes.
  set_peers(h, {});
  refresh_nautilus_scripts(h.handle);
  EXPECT_FALSE(fs::exists(folder));
  // Only the script folder goes; the nautilus folder above it stays.
  EXPECT_TRUE(fs::is_directory(dir / "share/nautilus"));
}

TEST_F(ScriptsFolder, NothingWithDataDirSetAndAPlantedLinkIsNotFollowed) {
  fs::create_directories(dir / "share/nautilus/scripts");
  test::AppHarness h(dir / "data", {{kA, "Laptop"}});
  // With BRAMBLET_DATA_DIR set, no folder is made and no signature is stored, so the next refresh
  // without it starts from scratch.
  setenv("BRAMBLET_DATA_DIR", (dir / "data").c_str(), 1);
  refresh_nautilus_scripts(h.handle);
  unsetenv("BRAMBLET_DATA_DIR");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(h.app->script_signature.lock()->empty());

  // A link in the folder's place: it goes, what it points at stays.
  test::write_file(dir / "elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(dir / "elsewhere", folder);
  // The refresh removes the link itself and makes a real folder that holds the script.
  refresh_nautilus_scripts(h.handle);
  EXPECT_EQ(test::read_file(dir / "elsewhere/keep.txt"), "keep");
  EXPECT_EQ(fs::directory_iterator(dir / "elsewhere")->path().filename(), "keep.txt");
  EXPECT_EQ(files(),
            (std::map<std::string, std::string>{{"Send to Laptop", script_text(exe, kA)}}));
}

TEST_F(ScriptsFolder, ScriptStartsTheProgramOncePerSelectedPath) {
  // The "program" records its arguments, one line per launch, fields
  // separated by "|".
  test::write_file(exe, "#!/bin/sh\nIFS='|'; printf '%s\\n' \"$*\" >> \"$RECORD\"\n");
  // The fake program must be executable for the script to start it.
  fs::permissions(exe, fs::perms(0755));
  std::string script = (dir / "script").string();
  test::write_file(script, script_text(exe, kA));
  std::string record = (dir / "record").string();
  setenv("RECORD", record.c_str(), 1);
  // The paths hold a space, quotes, $HOME and backticks that must reach the program literally.
  // They also hold an empty line that must start nothing and a last line with no trailing newline.
  setenv("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS",
         "/home/u/a b.txt\n/home/u/it's \"q\" $HOME `x`\n\n/home/u/last", 1);
  EXPECT_EQ(test::run_program({"sh", script}), 0);
  unsetenv("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS");
  unsetenv("RECORD");
  std::vector<std::string> want = {"--send-to|" + kA + "|/home/u/a b.txt",
                                   "--send-to|" + kA + "|/home/u/it's \"q\" $HOME `x`",
                                   "--send-to|" + kA + "|/home/u/last"};
  std::vector<std::string> got;
  // The launches run in the background: wait for all three.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls the record every 50 ms for up to 20 s, stopping once three lines are there.
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    std::istringstream in(test::read_file(record));
    for (std::string l; std::getline(in, l);) got.push_back(l);
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(50ms);
  }
  // Background launches can finish in any order, so both lists are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace bramblet
