// The shell's parts that need no display: the page bridge's message reading
// and rules, notifications' markup, login-start entries, tray menu texts,
// dropped files, answers and the blocking workers.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "app/launch/autostart.h"
#include "app/launch/executable.h"
#include "app/shell/bridge.h"
#include "app/shell/internal.h"
#include "app/shell/notify.h"
#include "app/startup.h"
#include "support/main_context.h"
#include "support/test_support.h"

extern char** environ;

namespace bramblet::shell {
namespace {

namespace fs = std::filesystem;
using bramblet::test::pump_until;

// Each message is JSON whose "kind" chooses the variant: "invoke" gives an InvokeMessage and "op"
// gives an OpMessage. std::get throws if the parser produced the other alternative, so these reads
// also check the kind.
TEST(Bridge, ReadsInvokeAndOperationMessages) {
  auto m = parse_bridge_message(R"({"kind":"invoke","cmd":"change","args":{"option":[1]},"id":3})");
  ASSERT_TRUE(m);
  auto& inv = std::get<InvokeMessage>(*m);
  EXPECT_EQ(inv.cmd, "change");
  // With "args" present, the body variant holds the Json object, which is compared in its compact
  // dump.
  EXPECT_EQ(dump_compact(std::get<Json>(inv.body)), R"({"option":[1]})");

  // Without args a command gets an empty object; raw bytes arrive as bytes.
  m = parse_bridge_message(R"({"kind":"invoke","cmd":"snapshot"})");
  EXPECT_EQ(dump_compact(std::get<Json>(std::get<InvokeMessage>(*m).body)), "{}");
  // "raw" replaces "args" and is decoded into RawBytes. The expected bytes include 255, which
  // shows that values above 127 come through.
  m = parse_bridge_message(R"({"kind":"invoke","cmd":"x","raw":"AQL/"})");
  EXPECT_EQ(std::get<RawBytes>(std::get<InvokeMessage>(*m).body).bytes,
            (std::vector<uint8_t>{1, 2, 255}));

  // An op carries an event, a target window label, a payload and a numeric handler. The handler is
  // compared as unsigned.
  m = parse_bridge_message(
      R"({"kind":"op","op":"emit_to","event":"e","target":"main","payload":{"a":1},"handler":7})");
  auto& op = std::get<OpMessage>(*m);
  EXPECT_EQ(op.op, "emit_to");
  EXPECT_EQ(op.target, "main");
  EXPECT_EQ(op.handler, 7u);
  EXPECT_EQ(dump_compact(op.payload), R"({"a":1})");

  // Each of these must give an empty result, not a partial message: empty text, a non-object, no
  // kind, an invoke without cmd, an op without event or handler, a negative handler, an unknown
  // kind, and a cmd that is not a string.
  for (const char* bad : {"", "[]", "{}", R"({"kind":"invoke"})", R"({"kind":"op","op":"listen"})",
                          R"({"kind":"op","op":"listen","event":"e","handler":-1})",
                          R"({"kind":"other","cmd":"x"})", R"({"kind":"invoke","cmd":5})"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}

// A repeated key makes the whole message invalid, except inside the
// arguments of a call: those are named for the command to refuse.
TEST(Bridge, RepeatedKeysOutsideTheArgumentsRefuseTheMessage) {
  // A duplicate of cmd, args or raw refuses the whole message, and so does a duplicate key inside
  // an op's payload or args.
  for (const char* bad : {
           R"({"kind":"invoke","cmd":"change","cmd":"snapshot","args":{}})",
           R"({"kind":"invoke","cmd":"change","args":{},"args":{"option":["paused",true]}})",
           R"({"kind":"invoke","cmd":"x","raw":"AQ==","raw":"Ag=="})",
           R"({"kind":"op","op":"emit","event":"e","payload":{"a":1,"a":2}})",
           R"({"kind":"op","op":"emit","event":"e","args":{"a":1,"a":2}})",
       }) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
  // The nesting limit is the strict reader's: 64 levels in all.
  auto nested = [](int levels) {
    return R"({"kind":"invoke","cmd":"x","args":{"a":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  // Exactly kMaxJsonDepth levels pass and one level more fails, which pins the limit at the
  // boundary.
  EXPECT_TRUE(parse_bridge_message(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_bridge_message(nested(kMaxJsonDepth + 1)));
  // Here the duplicates sit inside args: "peer" appears twice as an argument, "k" appears twice in
  // an object inside opts, and "i" appears twice deeper under "j".
  auto m = parse_bridge_message(
      R"({"kind":"invoke","cmd":"send_files","args":{"peer":"p","paths":["a"],"peer":"q",)"
      R"("opts":[{"k":1,"k":2,"j":{"i":0,"i":1}}]}})");
  ASSERT_TRUE(m);
  auto& inv = std::get<InvokeMessage>(*m);
  // Each pair gives an argument name and the repeated key found under it. The deeper "i" under the
  // same opts argument adds no second entry.
  EXPECT_EQ(inv.repeated_args, (RepeatedArgs{{"peer", "peer"}, {"opts", "k"}}));
  EXPECT_TRUE(std::get<InvokeMessage>(
                  *parse_bridge_message(R"({"kind":"invoke","cmd":"x","args":{"a":1}})"))
                  .repeated_args.empty());
}

// Both checks agree on every case. Only the app's own scheme with the host exactly "localhost" and
// no port or user part passes. Look-alike hosts, other schemes, and about: or data: pages fail.
TEST(Bridge, ContentAndNavigationRules) {
  struct Case {
    const char* uri;
    bool own;
    bool navigable;
  } cases[] = {
      {"bramblet://localhost/", true, true},
      {"bramblet://localhost/index.html", true, true},
      {"bramblet://localhost.evil/index.html", false, false},
      {"bramblet://localhost:80/", false, false},
      {"bramblet://user@localhost/", false, false},
      {"bramblet://other/", false, false},
      {"https://bramblet.example/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, false},
      {"about:srcdoc", false, false},
      {"data:text/html,hi", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(is_own_content(c.uri), c.own) << c.uri;
    EXPECT_EQ(navigation_allowed(c.uri), c.navigable) << c.uri;
  }
}

// capability_allows needs three things: the window must be listed, the page must show own content
// (the last argument), and the operation's "event:" permission must be granted.
TEST(Bridge, CapabilityGrantsEventOperationsToMainWithOwnContent) {
  Capability cap;
  cap.windows = {"main"};
  cap.permissions = {"event:listen", "event:unlisten", "event:emit", "event:emit_to"};
  for (const char* op : {"listen", "unlisten", "emit", "emit_to"}) {
    EXPECT_TRUE(capability_allows(cap, "main", op, true)) << op;
    EXPECT_FALSE(capability_allows(cap, "main", op, false)) << op;
    EXPECT_FALSE(capability_allows(cap, "other", op, true)) << op;
  }
  // Operations missing from the permission list are refused even for main with own content, and so
  // is the empty name.
  for (const char* op : {"create_window", "notify", "open", "exit", ""})
    EXPECT_FALSE(capability_allows(cap, "main", op, true)) << op;
  // commands_allowed checks only the window and the content. The label comparison is
  // case-sensitive, so "Main" fails.
  EXPECT_TRUE(commands_allowed(cap, "main", true));
  EXPECT_FALSE(commands_allowed(cap, "main", false));
  EXPECT_FALSE(commands_allowed(cap, "Main", true));

  // Letters, digits and the characters -, /, : and _ are accepted. Spaces, dots, non-ASCII
  // letters, quotes and the empty name are refused.
  for (const char* ok : {"history", "drag-drop", "a/b:c_d", "x1"})
    EXPECT_TRUE(valid_event_name(ok));
  for (const char* bad : {"", "a b", "a.b", "é", "x'"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

// A failure's message becomes the "value" string, and a null success still writes "value":null.
TEST(Bridge, RepliesCarryOutcome) {
  EXPECT_EQ(bridge_reply_text(Outcome::success(Json{{"a", 1}})), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(bridge_reply_text(Outcome::failure("No.")), R"({"ok":false,"value":"No."})");
  EXPECT_EQ(bridge_reply_text(Outcome::success(nullptr)), R"({"ok":true,"value":null})");
}

// Lines starting with # are skipped. Only file: URIs with no host or with host localhost become
// paths, with percent escapes decoded. The https and otherhost entries are dropped, and empty
// input gives an empty list.
TEST(Bridge, DroppedUriListGivesLocalPathsOnly) {
  auto paths = paths_from_uri_list(
      "file:///home/a/x.txt\r\n# a comment\r\nfile:///home/a/with%20space\r\n"
      "https://example.com/y\r\nfile://otherhost/z\r\nfile://localhost/tmp/w\r\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/a/x.txt", "/home/a/with space", "/tmp/w"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

// &, < and > become entities, so markup in a name shows as text. Quotes are left as they are.
TEST(Notify, MarkupBodiesShowNamesLiterally) {
  EXPECT_EQ(escape_body_markup("<b>R&D</b> > 1"), "&lt;b&gt;R&amp;D&lt;/b&gt; &gt; 1");
  EXPECT_EQ(escape_body_markup("plain text 'quoted'"), "plain text 'quoted'");
}

// A plain argument stays bare, and % is doubled even outside quotes. Spaces, quotes, $, backquote,
// line breaks and backslashes make it quoted. Inside the quotes, $ and backquote get two
// backslashes, a backslash becomes four, and a line break becomes a backslash followed by n.
TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    const char* arg;
    const char* exec;
  } cases[] = {
      {"/usr/bin/bramblet", "/usr/bin/bramblet"},
      {"--minimized", "--minimized"},
      {"/opt/my app/bramblet", "\"/opt/my app/bramblet\""},
      {"/opt/it's/app", "\"/opt/it's/app\""},
      {"/a/$HOME/`x`", "\"/a/\\\\$HOME/\\\\`x\\\\`\""},
      {"/a/100%", "/a/100%%"},
      {"/a\nb", "\"/a\\nb\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.arg), c.exec) << c.arg;

  // The keys come in a fixed order. Exec joins the quoted program path and each quoted extra
  // argument with single spaces.
  auto text = autostart_entry_text("Bramblet", "Sync", "/opt/x y/bramblet", {"--minimized"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Bramblet\nComment=Sync\n"
            "Exec=\"/opt/x y/bramblet\" --minimized\nStartupNotify=false\nTerminal=false\n");
  // A path with a line break cannot add lines to the entry.
  text = autostart_entry_text("Bramblet", "Sync", "/tmp/a\nHidden=true", {"--minimized"});
  ASSERT_TRUE(text);
  // The line break is written escaped inside the quoted Exec value, so no line can start with
  // Hidden=.
  EXPECT_EQ(text->find("\nHidden="), std::string::npos);
  // A path that is not valid UTF-8 gives no entry text at all.
  EXPECT_FALSE(autostart_entry_text("Bramblet", "Sync", "/tmp/\xff", {}));
}

TEST(Autostart, EntryFollowsEnableAndDisable) {
  test::TempDir dir;
  // XDG_CONFIG_HOME points the entry into the temporary folder. It is unset at the end so later
  // tests get the default.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto path = autostart_entry_path("Bramblet");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "autostart/Bramblet.desktop");
  // autostart_entry_enabled returns a variant, and std::get<bool> throws if it holds an error.
  // These lines therefore also require no error.
  EXPECT_EQ(std::get<bool>(autostart_entry_enabled("Bramblet")), false);
  // Write and remove return an optional error text, so an empty result means success.
  EXPECT_FALSE(write_autostart_entry("Bramblet", "Sync", {"--minimized"}));
  EXPECT_EQ(std::get<bool>(autostart_entry_enabled("Bramblet")), true);
  std::string text = test::read_file(*path);
  EXPECT_NE(text.find("Exec="), std::string::npos);
  EXPECT_NE(text.find(" --minimized\n"), std::string::npos);
  EXPECT_FALSE(remove_autostart_entry("Bramblet"));
  EXPECT_FALSE(remove_autostart_entry("Bramblet"));  // already gone: fine
  EXPECT_EQ(std::get<bool>(autostart_entry_enabled("Bramblet")), false);

  // A folder that cannot be made gives the system's text.
  setenv("XDG_CONFIG_HOME", (dir.path() / "file").c_str(), 1);
  test::write_file(dir / "file", "x");
  auto err = write_autostart_entry("Bramblet", "Sync", {"--minimized"});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("(os error"), std::string::npos) << *err;
  unsetenv("XDG_CONFIG_HOME");
}

// An entry counts as on unless Hidden=true or X-GNOME-Autostart-enabled=false is set. A
// non-boolean value is ignored, and text that is not an entry counts as off.
TEST(Autostart, EnabledMeansWhatTheDesktopReadsFromTheEntry) {
  test::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  unsetenv("BRAMBLET_DATA_DIR");
  fs::path entry = dir / "autostart/Bramblet.desktop";
  fs::create_directories(entry.parent_path());
  const std::string head =
      "[Desktop Entry]\nType=Application\nName=Bramblet\nExec=/old/bramblet --minimized\n";
  struct Case {
    std::string text;
    bool enabled;
  } cases[] = {
      {head, true},
      {head + "Hidden=false\n", true},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "Hidden=true\n", false},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "Hidden=maybe\n", true},  // no boolean: the desktop ignores the key
      {"not an entry at all", false},
  };
  // The app is built with the same autostart arguments, so the refresh can write them back into
  // Exec.
  Builder b;
  b.autostart_args = std::vector<std::string>{"--minimized"};
  Context ctx;
  ctx.product_name = "Bramblet";
  AppHandle app = build(std::move(b), std::move(ctx));
  for (auto& c : cases) {
    test::write_file(entry, c.text);
    EXPECT_EQ(std::get<bool>(autostart_entry_enabled("Bramblet")), c.enabled) << c.text;
    EXPECT_EQ(std::get<bool>(app.autostart_is_enabled()), c.enabled) << c.text;
    // The start-up refresh rewrites an enabled entry for the running program
    // and never turns a disabled one on again.
    refresh_login_start(app);
    std::string after = test::read_file(entry);
    // An enabled entry loses the old path and keeps --minimized. A disabled or unreadable entry is
    // left byte for byte as it was.
    if (c.enabled) {
      EXPECT_EQ(after.find("/old/bramblet"), std::string::npos) << after;
      EXPECT_NE(after.find(" --minimized\n"), std::string::npos) << after;
    } else {
      EXPECT_EQ(after, c.text);
    }
  }
  unsetenv("XDG_CONFIG_HOME");
}

TEST(Executable, ReplacedBinaryIsNamedByItsPathNotTheDeletedFile) {
  test::TempDir dir;
  // A program whose file is replaced while it runs, as a package upgrade does.
  fs::path exe = dir / "bramblet";
  // A copy of sleep runs under the temporary name, so /proc/<pid>/exe links to that file.
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = -1;
  std::string path = exe.string();
  char arg1[] = "30";
  char* argv[] = {path.data(), arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // Until exec completes, the link still shows the spawning image. The test therefore polls for up
  // to ten seconds until it shows the copy.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (executable_behind(link) != path && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(executable_behind(link), path);
  // Replacing the file leaves the running image unlinked, so the kernel adds " (deleted)" to the
  // link target. executable_behind must still give the plain path.
  fs::remove(exe);
  fs::copy_file("/bin/sleep", exe);
  EXPECT_EQ(executable_behind(link), path);
  // Even with nothing at that path any more the mark is no part of the name.
  fs::remove(exe);
  EXPECT_EQ(executable_behind(link), path);
  // The child is killed and reaped so it does not outlive the test.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  // A file whose name really ends in the mark keeps it.
  fs::path odd = dir / "odd (deleted)";
  test::write_file(odd, "x");
  fs::create_symlink(odd, dir / "exe-link");
  // A link to a file whose own name ends in the mark returns that name whole. A path that does not
  // exist gives nothing.
  EXPECT_EQ(executable_behind((dir / "exe-link").string()), odd.string());
  EXPECT_FALSE(executable_behind((dir / "missing").string()));

  setenv("APPIMAGE", "/tmp/Bramblet.AppImage", 1);
  // When APPIMAGE is set, it is reported in place of the /proc/self/exe target.
  EXPECT_EQ(current_executable(), std::optional<std::string>("/tmp/Bramblet.AppImage"));
  unsetenv("APPIMAGE");
  EXPECT_EQ(current_executable(), executable_behind("/proc/self/exe"));
}

// DragPairing reduces raw drag events to an Enter followed by one Leave or one Drop. hear filters
// out Nothing results.
TEST(Drag, EveryEnterIsPairedWithOneLeaveOrDrop) {
  using T = DragPairing::Tell;
  // Steps: m = motion with files, o = motion without files, l = leave,
  // s = the leave settles, d = drop, r = the files arrive.
  struct Case {
    const char* steps;
    std::vector<T> heard;
    bool reads_files;
  } cases[] = {
      {"mmmls", {T::Enter, T::Leave}, false},
      {"mmldsr", {T::Enter, T::Drop}, true},
      {"mldrs", {T::Enter, T::Drop}, true},     // the files before the leave settles
      {"ooolsod", {}, false},                   // no files offered: never heard of
      {"mlmsls", {T::Enter, T::Leave}, false},  // out and straight back in
      {"mlsmls", {T::Enter, T::Leave, T::Enter, T::Leave}, false},
      {"d", {}, false},
  };
  for (auto& c : cases) {
    // Each case gets a fresh pairing so no state carries between sequences.
    DragPairing p;
    std::vector<T> heard;
    bool reads = false;
    auto hear = [&](T t) {
      if (t != T::Nothing) heard.push_back(t);
    };
    for (const char* k = c.steps; *k; k++) {
      switch (*k) {
        case 'm':
          hear(p.motion(true));
          break;
        case 'o':
          hear(p.motion(false));
          break;
        case 'l':
          // leave() only marks a leave as pending, and the Leave is heard at leave_settled. A
          // motion in between cancels it, as in "mlmsls".
          p.leave();
          break;
        case 's':
          hear(p.leave_settled());
          break;
        case 'd':
          // drop reports whether the files should be read. The Drop is heard later, at
          // data_received, even if that comes before the leave settles.
          reads = p.drop(true) || reads;
          break;
        case 'r':
          hear(p.data_received());
          break;
      }
    }
    EXPECT_EQ(heard, c.heard) << c.steps;
    EXPECT_EQ(reads, c.reads_files) << c.steps;
  }
  // A drop of a drag that offers no files is refused.
  DragPairing p;
  p.motion(true);
  // After a motion that offered files, dropping without files is refused.
  EXPECT_FALSE(p.drop(false));
}

// Ampersands pass through unchanged and underscores are doubled, so no character turns into a
// mnemonic accelerator.
TEST(Tray, MenuTextsShowAsWritten) {
  EXPECT_EQ(menu_text_to_mnemonic("R&&D laptop"), "R&&D laptop");
  EXPECT_EQ(menu_text_to_mnemonic("Tom & Jerry"), "Tom & Jerry");
  EXPECT_EQ(menu_text_to_mnemonic("snake_case"), "snake__case");
  EXPECT_EQ(menu_text_to_mnemonic("Send files\u2026"), "Send files\u2026");
}

// Copies share one answer: the first answer from any copy wins, and later calls are ignored.
// Destroying the last copy without an answer delivers a failure.
TEST(Responder, AnswersOnceAndSettlesWhenDropped) {
  std::vector<Outcome> seen;
  {
    Responder r([&](Outcome o) { seen.push_back(o); });
    Responder copy = r;
    EXPECT_FALSE(r.answered());
    // Resolving through the copy also marks the original as answered, so the later reject is
    // dropped.
    copy.resolve(1);
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ok);
  {
    Responder dropped([&](Outcome o) { seen.push_back(o); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].ok);
}

TEST(Blocking, WorkRunsOffTheGuiThreadAndAnswersOnIt) {
  // This thread owns the default context while pump_until runs it. The context is released at the
  // end.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  std::atomic<bool> work_on_gui{false};
  std::atomic<int> started{0};
  std::vector<std::pair<Outcome, bool>> done;
  // Works that wait for each other finish only if they all run at once: a
  // waiting work must never hold up the others.
  constexpr int kWorks = 4;
  for (int i = 0; i < kWorks; i++) {
    submit_blocking(
        [&, i] {
          if (AppHandle::on_gui_thread()) work_on_gui = true;
          started++;
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (started < kWorks && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return started == kWorks ? Outcome::success(i) : Outcome::failure("ran alone");
        },
        [&](Outcome o) {
          done.push_back({o, AppHandle::on_gui_thread()});
        });
  }
  // A thrown Fatal becomes a failure with the prefix "the background task failed: " and still
  // reaches its completion callback.
  submit_blocking([]() -> Outcome { throw Fatal("a lock was poisoned"); },
                  [&](Outcome o) {
                    done.push_back({o, AppHandle::on_gui_thread()});
                  });
  ASSERT_TRUE(pump_until([&] { return done.size() == kWorks + 1; }, 20000));
  EXPECT_FALSE(work_on_gui);
  int ok = 0;
  for (auto& [o, on_gui] : done) {
    // Every completion ran on the GUI thread, while no work did.
    EXPECT_TRUE(on_gui);
    if (o.ok)
      ok++;
    else
      EXPECT_EQ(o.value, "the background task failed: a lock was poisoned");
  }
  EXPECT_EQ(ok, kWorks);
  g_main_context_release(g_main_context_default());
}

}  // namespace
}  // namespace bramblet::shell
