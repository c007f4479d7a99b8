// The page-command contract driven directly: command choice, argument
// decoding and its refusal texts, the snapshot, option changes and the end of
// the first-run steps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/app_state.h"
#include "app/commands/dispatch.h"
#include "app/context.h"
#include "app/shell/bridge.h"
#include "app/tray.h"
#include "core/discovery/presence.h"
#include "core/history.h"
#include "core/settings.h"
#include "support/app_harness.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;

// Starts an app on a temporary data folder and drives page commands through dispatch_command
// directly, reading back the in-memory settings, the saved settings.json and the answers.
// call_body requires that a handled command answers before dispatch returns and that an unhandled
// one never answers; call folds the unhandled case into a failure. settings_file parses the saved
// file strictly and yields a null Json if it is missing or unreadable, and refusal rebuilds the
// text used for rejected arguments. start can run again inside a test to restart the app on a
// different data folder.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override { start(dir / "data"); }

  void start(const fs::path& data) {
    // Set before start_app so the login-start entry is written under dir/config, where
    // LoginStartFollowsTheSwitch looks for it.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    unsetenv("APPIMAGE");
    test::start_app(data, log, engine, handle, app);
  }

  // The answer of a GUI command (they answer before dispatch returns);
  // nullopt when the dispatcher did not take the call.
  std::optional<shell::Outcome> call_body(const std::string& name, shell::CallBody body) {
    std::optional<shell::Outcome> answer;
    shell::Responder r([&](shell::Outcome o) { answer = std::move(o); });
    bool handled = dispatch_command(shell::PageCall{name, std::move(body), r, handle});
    if (!handled) {
      EXPECT_FALSE(answer) << name;
      return std::nullopt;
    }
    EXPECT_TRUE(answer) << name;
    return answer;
  }
  shell::Outcome call(const std::string& name, Json args = Json::object()) {
    auto o = call_body(name, std::move(args));
    // The "<not handled>" text makes any later check on the value fail visibly instead of reading
    // an empty outcome.
    return o ? *o : shell::Outcome::failure("<not handled>");
  }
  Json settings_file() {
    auto j = parse_json_strict(test::read_file(engine->data_dir / "settings.json"));
    return j ? *j : Json();
  }
  static std::string refusal(const char* arg, const char* cmd, const std::string& text) {
    // Example: refusal("option", "change", "missing field `value`") gives "invalid args `option`
    // for command `change`: missing field `value`".
    return std::string("invalid args `") + arg + "` for command `" + cmd + "`: " + text;
  }

  test::TempDir dir;
  test::EventLog log;
  EnginePtr engine;
  shell::AppHandle handle;
  AppPtr app;
};

TEST_F(Commands, NamesMatchByteForByte) {
  // Names must match exactly: wrong case, surrounding spaces, the empty name and unknown names are
  // all left unhandled.
  for (const char* name : {"Snapshot", "snapshot ", " snapshot", "", "SNAPSHOT", "set-key", "nope"})
    EXPECT_FALSE(call_body(name, Json::object())) << "[" << name << "]";
  for (const char* name : {"snapshot", "change", "finish_onboarding", "fix_firewall"})
    EXPECT_TRUE(find_command(name)) << name;
}

TEST_F(Commands, RefusedArgumentsChangeNothing) {
  // The option names in the exact order quoted by the unknown-variant refusal.
  const std::string names =
      "`device_name`, `auto_send_clipboard`, `auto_receive_clipboard`, `sync_images`, "
      "`explorer_menu`, `autostart`, `paused`, `use_remote`";
  // A wrongly cased key or a null body both count as a missing option; a raw byte body has its own
  // text; the option is an object with name and value or a two-element array; names are
  // case-sensitive; and each value kind is checked against its option.
  struct Case {
    shell::CallBody body;
    std::string text;
  } cases[] = {
      {Json::object(), "command change missing required key option"},
      {Json{{"Option", {{"name", "paused"}, {"value", true}}}},
       "command change missing required key option"},
      {Json(nullptr), "command change missing required key option"},
      {shell::RawBytes{{1, 2}},
       "command change expected a value for key option but the IPC call used a bytes payload"},
      {Json{{"option", nullptr}},
       "invalid type: null, expected an option as {name, value} or [name, value]"},
      {Json{{"option", "paused"}},
       "invalid type: string \"paused\", expected an option as {name, value} or [name, value]"},
      {Json{{"option", 3}},
       "invalid type: integer `3`, expected an option as {name, value} or [name, value]"},
      {Json{{"option", Json::array({"paused"})}},
       "invalid length 1, expected an array of a name and a value"},
      {Json{{"option", Json::array({"paused", true, true})}},
       "invalid length 3, expected an array of a name and a value"},
      {Json{{"option", {{"name", "paused"}}}}, "missing field `value`"},
      {Json{{"option", {{"value", true}}}}, "missing field `name`"},
      {Json{{"option", {{"name", "Paused"}, {"value", true}}}},
       "unknown variant `Paused`, expected one of " + names},
      {Json{{"option", {{"name", 1}, {"value", true}}}},
       "invalid type: integer `1`, expected variant identifier"},
      {Json{{"option", {{"name", "paused"}, {"value", "true"}}}},
       "invalid type: string \"true\", expected a boolean"},
      {Json{{"option", {{"name", "use_remote"}, {"value", 1}}}},
       "invalid type: integer `1`, expected a boolean"},
      {Json{{"option", {{"name", "device_name"}, {"value", false}}}},
       "invalid type: boolean `false`, expected a string"},
      {Json{{"option", Json::array({"device_name", Json::array()})}},
       "invalid type: sequence, expected a string"},
  };
  // The file's bytes are kept so that, after every refusal, equality proves nothing was saved.
  std::string before = test::read_file(engine->data_dir / "settings.json");
  for (auto& c : cases) {
    auto o = call_body("change", c.body);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->ok);
    EXPECT_EQ(o->value, refusal("option", "change", c.text));
  }
  EXPECT_FALSE(app->paused);
  EXPECT_EQ(test::read_file(engine->data_dir / "settings.json"), before);
}

// A message from the page whose arguments repeat a key reaches the command,
// which refuses the argument concerned (which value was meant is unknown);
// a repeated member that the command does not read is ignored like any
// other.
TEST_F(Commands, RepeatedKeysInTheArgumentsRefuseThatArgument) {
  struct Case {
    const char* message;
    std::string answer;  // empty: the call succeeds
  };
  // Duplicates are caught at the top level, inside the option object and inside an array element's
  // value, and for another command; in the last case the duplicated key "x" is never read, so the
  // call succeeds and sets paused.
  const Case cases[] = {
      {R"({"kind":"invoke","cmd":"change","args":{"option":{"name":"paused","value":true},)"
       R"("option":{"name":"paused","value":false}}})",
       refusal("option", "change", "duplicate field `option`")},
      {R"({"kind":"invoke","cmd":"change","args":{"option":{"name":"paused","name":"paused",)"
       R"("value":true}}})",
       refusal("option", "change", "duplicate field `name`")},
      {R"({"kind":"invoke","cmd":"change","args":{"option":["paused",{"a":1,"a":true}]}})",
       refusal("option", "change", "duplicate field `a`")},
      {R"({"kind":"invoke","cmd":"track_click","args":{"element":"nav","screen":"a","screen":null}})",
       refusal("screen", "track_click", "duplicate field `screen`")},
      {R"({"kind":"invoke","cmd":"change","args":{"x":1,"x":{"y":1,"y":2},"option":["paused",true]}})",
       ""},
  };
  for (const auto& c : cases) {
    // The parse keeps which keys were repeated in repeated_args, and that list is handed to the
    // dispatcher with the body.
    auto msg = shell::parse_bridge_message(c.message);
    ASSERT_TRUE(msg) << c.message;
    auto& inv = std::get<shell::InvokeMessage>(*msg);
    std::optional<shell::Outcome> answer;
    shell::Responder r([&](shell::Outcome o) { answer = std::move(o); });
    ASSERT_TRUE(dispatch_command(
        shell::PageCall{inv.cmd, std::move(inv.body), r, handle, std::move(inv.repeated_args)}));
    ASSERT_TRUE(answer) << c.message;
    EXPECT_EQ(answer->ok, c.answer.empty()) << c.message;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->value, c.answer);
      // Every refused case is checked before the only accepted one, so paused must still be false
      // here.
      EXPECT_FALSE(app->paused) << c.message;
    }
  }
  // Only the last, accepted message could have set paused.
  EXPECT_TRUE(app->paused);
}

TEST_F(Commands, ArgumentKindsForEveryCommand) {
  // The reader the later commands use: one table of value kinds.
  auto read = [](Json args, auto get) {
    // Each read uses a fresh reader for a command named "cmd" and returns the value together with
    // its refusal text, or an empty string when nothing failed.
    ArgReader r("cmd", shell::CallBody(std::move(args)));
    auto v = get(r);
    return std::make_pair(v, r.failed() ? r.refusal() : std::string());
  };
  auto wrap = [](const char* key, const std::string& t) { return refusal(key, "cmd", t); };

  // Text is taken as given, trailing space included; only cleaning such as device names trims it.
  EXPECT_EQ(read(Json{{"k", "a b "}}, [](ArgReader& r) { return r.text("k"); }).first, "a b ");
  EXPECT_EQ(read(Json{{"k", 5}}, [](ArgReader& r) { return r.text("k"); }).second,
            wrap("k", "invalid type: integer `5`, expected a string"));
  EXPECT_EQ(read(Json{{"k", 1.5}}, [](ArgReader& r) { return r.text("k"); }).second,
            wrap("k", "invalid type: floating point `1.5`, expected a string"));

  // Optional: absent and null are the same; another kind is refused.
  for (Json args : {Json::object(), Json{{"k", nullptr}}}) {
    auto [v, err] = read(args, [](ArgReader& r) { return r.optional_text("k"); });
    EXPECT_FALSE(v);
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(read(Json{{"k", 7}}, [](ArgReader& r) { return r.optional_text("k"); }).second,
            wrap("k", "invalid type: integer `7`, expected a string"));

  EXPECT_EQ(read(Json{{"k", "true"}}, [](ArgReader& r) { return r.boolean("k"); }).second,
            wrap("k", "invalid type: string \"true\", expected a boolean"));
  EXPECT_EQ(
      read(Json{{"k", Json::array({"a", "b"})}}, [](ArgReader& r) { return r.texts("k"); }).first,
      (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read(Json{{"k", "a"}}, [](ArgReader& r) { return r.texts("k"); }).second,
            wrap("k", "invalid type: string \"a\", expected a sequence"));
  EXPECT_EQ(
      read(Json{{"k", Json::array({"a", 2})}}, [](ArgReader& r) { return r.texts("k"); }).second,
      wrap("k", "invalid type: integer `2`, expected a string"));
  // Integers must be non-negative and whole: -1 is an invalid value, while 1.0 is refused as the
  // wrong type even though it is integral.
  EXPECT_EQ(read(Json{{"k", 3}}, [](ArgReader& r) { return r.integer("k"); }).first, 3u);
  EXPECT_EQ(read(Json{{"k", -1}}, [](ArgReader& r) { return r.integer("k"); }).second,
            wrap("k", "invalid value: integer `-1`, expected u64"));
  EXPECT_EQ(read(Json{{"k", 1.0}}, [](ArgReader& r) { return r.integer("k"); }).second,
            wrap("k", "invalid type: floating point `1.0`, expected u64"));

  // Arguments are read in order; the first refusal stands.
  ArgReader r("send_files", Json{{"paths", "x"}});
  r.text("peer");
  r.texts("paths");
  EXPECT_EQ(r.refusal(),
            refusal("peer", "send_files", "command send_files missing required key peer"));
}

TEST_F(Commands, OptionShapesAndUnknownMembers) {
  // Either key order, an extra member, the array form and an unread top-level argument are all
  // accepted, and each answer's value is null.
  for (Json option :
       {Json{{"name", "paused"}, {"value", true}}, Json{{"value", true}, {"name", "paused"}},
        Json{{"extra", 1}, {"value", true}, {"name", "paused"}}, Json::array({"paused", true})}) {
    // Reset before each shape so that each shape is shown to set paused on its own.
    app->paused = false;
    auto o = call("change", Json{{"option", option}, {"ignored", "yes"}});
    EXPECT_TRUE(o.ok) << option.dump();
    EXPECT_EQ(o.value, nullptr);
    EXPECT_TRUE(app->paused) << option.dump();
  }
  EXPECT_TRUE(call("change", Json{{"option", Json::array({"paused", false})}}).ok);
  EXPECT_FALSE(app->paused);
}

TEST_F(Commands, SwitchesAreStored) {
  // Each switch maps to its settings.json key and its Settings member; both values are written,
  // then checked in memory and on disk.
  struct Case {
    const char* option;
    const char* key;
    bool Settings::*field;
  } cases[] = {
      {"auto_send_clipboard", "AutoSendClipboard", &Settings::auto_send_clipboard},
      {"auto_receive_clipboard", "AutoReceiveClipboard", &Settings::auto_receive_clipboard},
      {"sync_images", "SyncImages", &Settings::sync_images},
      {"explorer_menu", "ExplorerMenu", &Settings::explorer_menu},
  };
  for (auto& c : cases) {
    for (bool v : {false, true}) {
      ASSERT_TRUE(call("change", Json{{"option", {{"name", c.option}, {"value", v}}}}).ok);
      EXPECT_EQ(settings_snapshot(*engine).*c.field, v) << c.option;
      EXPECT_EQ(settings_file()[c.key], v) << c.option;
    }
  }
}

TEST_F(Commands, DeviceNameIsCleaned) {
  // Cleaning cuts to 60 characters before trimming, counting characters rather than bytes: 30
  // spaces, é and 40 x keep the first 60 (30 spaces, é, 29 x) and trimming leaves é plus 29 x.
  // Control characters (tab, newline, U+0085, DEL, U+009F) are removed anywhere, and Unicode
  // spaces are trimmed at the ends.
  std::string letters60(60, 'a');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(70, 'b'), std::string(60, 'b')},
      {"  " + letters60, std::string(58, 'a')},
      {"Desk\ttop\nPC\u0085!", "DesktopPC!"},
      {"\x7f"
       "A\u009fB",
       "AB"},
      {"\u00a0 Laptop\u3000", "Laptop"},
      {std::string(30, ' ') + "\u00e9" + std::string(40, 'x'), "\u00e9" + std::string(29, 'x')},
      {"\u65e5\u672c\u8a9e", "\u65e5\u672c\u8a9e"},
      {"\t\n \u0085\u2003", ""},
  };
  for (auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;

  ASSERT_TRUE(call("change", Json{{"option", {{"name", "device_name"}, {"value", " My PC "}}}}).ok);
  EXPECT_EQ(settings_snapshot(*engine).device_name, "My PC");
  EXPECT_EQ(settings_file()["DeviceName"], "My PC");
  // Names that clean to nothing are refused, and the file keeps the previous name.
  for (const char* empty : {"", "   ", "\n\t", "\x01\x02"}) {
    auto o = call("change", Json{{"option", {{"name", "device_name"}, {"value", empty}}}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "The name cannot be empty.");
  }
  EXPECT_EQ(settings_file()["DeviceName"], "My PC");
}

TEST_F(Commands, RemoteNeedsALongKey) {
  // This three-group key is too short for remote: switching it on is refused and nothing is
  // written.
  engine->settings.lock()->sync_key = "ABCD-EFGH-JKLM";
  auto o = call("change", Json{{"option", {{"name", "use_remote"}, {"value", true}}}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value, "Remote needs a longer sync key. Make a long key first.");
  EXPECT_FALSE(settings_file().contains("UseRemote"));
  EXPECT_EQ(call("snapshot").value["options"]["use_remote"], true);  // unset counts as on

  // Switching remote off is allowed with any key and is stored explicitly.
  ASSERT_TRUE(call("change", Json{{"option", {{"name", "use_remote"}, {"value", false}}}}).ok);
  EXPECT_EQ(settings_file()["UseRemote"], false);
  EXPECT_EQ(call("snapshot").value["options"]["use_remote"], false);

  engine->settings.lock()->sync_key = "abcd efgh jkmn pqrs tuvw xyz2 3456";
  ASSERT_TRUE(call("change", Json{{"option", {{"name", "use_remote"}, {"value", true}}}}).ok);
  EXPECT_EQ(settings_file()["UseRemote"], true);
}

TEST_F(Commands, LoginStartFollowsTheSwitch) {
  // Under dir/config because start pointed XDG_CONFIG_HOME there.
  fs::path entry = dir / "config/autostart/Bramblet.desktop";
  EXPECT_EQ(call("snapshot").value["options"]["autostart"], false);
  ASSERT_TRUE(call("change", Json{{"option", {{"name", "autostart"}, {"value", true}}}}).ok);
  ASSERT_TRUE(fs::exists(entry));
  // The entry's launch line ends in --minimized.
  EXPECT_NE(test::read_file(entry).find(" --minimized\n"), std::string::npos);
  EXPECT_EQ(call("snapshot").value["options"]["autostart"], true);
  // Login start is read from whether the entry exists and is never stored in settings.json.
  EXPECT_FALSE(settings_file().contains("Autostart"));
  ASSERT_TRUE(call("change", Json{{"option", {{"name", "autostart"}, {"value", false}}}}).ok);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("snapshot").value["options"]["autostart"], false);

  // The service's failure is the error text.
  fs::remove_all(dir / "config");
  // A plain file where the config folder should be makes creating the entry fail, and the system
  // error text becomes the answer.
  test::write_file(dir / "config", "not a folder");
  auto o = call("change", Json{{"option", {{"name", "autostart"}, {"value", true}}}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value, "Not a directory (os error 20)");
}

TEST_F(Commands, SnapshotHoldsTheWholeState) {
  {
    auto s = engine->settings.lock();
    s->device_name = "Desk";
    s->sync_key = "short-key";
    s->peers = {{"11111111-1111-4111-8111-111111111111", "Laptop", "windows", "192.168.1.5", 47821},
                {"22222222-2222-4222-8222-222222222222", "Phone", "android", "", 0}};
  }
  append_history(*engine, "received", "photo.png from Laptop", std::string("/dl/photo.png"));
  append_history(*engine, "info", "Paired with Phone");
  app->staged.lock()->push_back("/tmp/a b.txt");
  // A name that is not UTF-8 is shown with U+FFFD in the snapshot instead of failing it.
  app->staged.lock()->push_back("/tmp/\xff.bin");  // shown, not fatal
  *app->held.lock() = ev::ClipReceived{"Laptop", "text/plain", {}};
  *engine->relay_status.lock() = "connecting";
  app->paused = true;

  ASSERT_FALSE(settings_file()["FirstRunDone"].get<bool>());
  auto o = call("snapshot");
  ASSERT_TRUE(o.ok);
  const Json& s = o.value;
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // Compares key order as well as names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "onboarded", "analytics_consent", "remote_ui",
                                      "file_menu", "platform", "options", "peers", "history",
                                      "staged", "held_from", "long_key", "relay_status"}));
  std::vector<std::string> option_keys;
  for (auto& [k, v] : s["options"].items()) option_keys.push_back(k);
  EXPECT_EQ(option_keys,
            (std::vector<std::string>{"device_name", "sync_key", "auto_send_clipboard",
                                      "auto_receive_clipboard", "sync_images", "download_folder",
                                      "explorer_menu", "autostart", "paused", "use_remote"}));
  // Compared as compact text so that order and every value match; the switches not set here show
  // as true.
  EXPECT_EQ(dump_compact(s["options"]),
            dump_compact(Json{{"device_name", "Desk"},
                              {"sync_key", "short-key"},
                              {"auto_send_clipboard", true},
                              {"auto_receive_clipboard", true},
                              {"sync_images", true},
                              {"download_folder", settings_snapshot(*engine).download_folder},
                              {"explorer_menu", true},
                              {"autostart", false},
                              {"paused", true},
                              {"use_remote", true}}));
  EXPECT_EQ(s["version"], "1.0.0");
  EXPECT_EQ(s["onboarded"], false);
  EXPECT_EQ(s["analytics_consent"], nullptr);
  EXPECT_EQ(s["remote_ui"], false);
  EXPECT_EQ(s["file_menu"], true);
  EXPECT_EQ(s["platform"], "linux");
  // Peers are listed without their port and show as offline.
  EXPECT_EQ(
      dump_compact(s["peers"]),
      R"([{"id":"11111111-1111-4111-8111-111111111111","name":"Laptop","platform":"windows","ip":"192.168.1.5","online":false},)"
      R"({"id":"22222222-2222-4222-8222-222222222222","name":"Phone","platform":"android","ip":"","online":false}])");
  // The most recent entry comes first, and entries without a path leave out the "path" key.
  ASSERT_EQ(s["history"].size(), 2u);
  EXPECT_EQ(s["history"][0]["text"], "Paired with Phone");
  EXPECT_FALSE(s["history"][0].contains("path"));
  EXPECT_EQ(s["history"][1]["path"], "/dl/photo.png");
  EXPECT_EQ(dump_compact(s["staged"]), "[\"/tmp/a b.txt\",\"/tmp/\xef\xbf\xbd.bin\"]");
  EXPECT_EQ(s["held_from"], "Laptop");
  // "short-key" does not count as a long key.
  EXPECT_EQ(s["long_key"], false);
  EXPECT_EQ(s["relay_status"], "connecting");

  // The first snapshot ends the first run; the next one saves nothing.
  EXPECT_TRUE(settings_file()["FirstRunDone"].get<bool>());
  // With the file gone, a second snapshot that saved anything would recreate it.
  fs::remove(engine->data_dir / "settings.json");
  ASSERT_TRUE(call("snapshot").ok);
  EXPECT_FALSE(fs::exists(engine->data_dir / "settings.json"));
}

TEST_F(Commands, OnboardingEnds) {
  EXPECT_EQ(call("snapshot").value["onboarded"], false);
  // Extra arguments are ignored; the step is saved as Onboarded.
  auto o = call("finish_onboarding", Json{{"anything", 1}});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.value, nullptr);
  EXPECT_EQ(settings_file()["Onboarded"], true);
  EXPECT_EQ(call("snapshot").value["onboarded"], true);
}

TEST_F(Commands, FailedSavesAreTheErrorAndKeepTheValue) {
  // A data folder under a plain file: every save fails.
  test::write_file(dir / "file", "x");
  // Restarts the app on a data folder that cannot be created beneath a plain file.
  start(dir / "file" / "data");
  auto o = call("change", Json{{"option", {{"name", "sync_images"}, {"value", false}}}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value, "Not a directory (os error 20)");
  // The new value stays in memory even though saving it failed.
  EXPECT_FALSE(settings_snapshot(*engine).sync_images);

  o = call("finish_onboarding");
  EXPECT_EQ(o.value, "Not a directory (os error 20)");
  EXPECT_TRUE(settings_snapshot(*engine).onboarded);

  // The snapshot ignores its failed save.
  o = call("snapshot");
  // The snapshot still succeeds and marks the first run done in memory.
  EXPECT_TRUE(o.ok);
  EXPECT_TRUE(settings_snapshot(*engine).first_run_done);
}

TEST_F(Commands, FirewallIsAlwaysRefused) {
  for (shell::CallBody body : {shell::CallBody(Json::object()), shell::CallBody(Json{{"x", 1}}),
                               shell::CallBody(shell::RawBytes{{1}})}) {
    auto o = call_body("fix_firewall", body);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->ok);
    EXPECT_EQ(o->value, "Allow UDP 47820 and TCP 47821 in your firewall.");
  }
}

TEST_F(Commands, TrayMenuRows) {
  auto rows = [&] {
    std::vector<std::string> out;
    // Each row is rendered as "-" for a separator or "id|text", with "|disabled" appended to
    // greyed rows.
    for (auto& i : build_tray_menu(handle))
      out.push_back(i.kind == shell::MenuItem::Kind::Separator
                        ? "-"
                        : i.id + "|" + i.text + (i.enabled ? "" : "|disabled"));
    return out;
  };
  EXPECT_EQ(rows(), (std::vector<std::string>{"status|Set up a sync key to start|disabled", "-",
                                              "clip-all|Send clipboard to all|disabled",
                                              "pause|Pause clipboard sync", "-",
                                              "open|Open Bramblet", "quit|Quit"}));
  // Once keys exist, the status row switches from the setup hint to the online count.
  engine->keys.write(std::make_shared<const KeySet>(derive_keys("ABCD-EFGH")));
  EXPECT_EQ(rows()[0], "status|No devices online|disabled");
  // The count is pluralised, and without a key it is ignored in favour of the setup hint.
  EXPECT_EQ(tray_status_line(true, 1), "1 device online");
  EXPECT_EQ(tray_status_line(true, 3), "3 devices online");
  EXPECT_EQ(tray_status_line(false, 3), "Set up a sync key to start");
}

}  // namespace
}  // namespace bramblet
