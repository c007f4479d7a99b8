// The sync-key and device commands as the page calls them: key rules, a key
// change reaching a paired engine, a failed save keeping the old key in force,
// new keys, the address checks of add_address and forget.
#include <gtest/gtest.h>

#include <regex>

#include "core/discovery/presence.h"
#include "core/keys.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "support/command_calls.h"
#include "support/transfer_pair.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using test::show;

class DeviceCommands : public ::testing::Test {
 protected:
  // Each test gets a fresh engine whose data folder sits inside the test's own temporary folder,
  // so settings.json starts out as that engine wrote it.
  void SetUp() override { cmd.start(dir / "data"); }

  Json settings_file() {
    // A missing or malformed settings.json yields an empty Json, so a check against it fails
    // instead of throwing.
    auto j = parse_json_strict(test::read_file(cmd.engine->data_dir / "settings.json"));
    return j ? *j : Json();
  }
  std::string group() {
    KeySetPtr k = current_keys(*cmd.engine);
    // With no key set, current_keys gives nothing and the group compares as an empty string.
    return k ? k->group : "";
  }
  // Counts every PeersChanged event logged so far; tests take the count before a call and compare
  // the difference after it.
  size_t peers_changed() { return cmd.log.of<ev::PeersChanged>().size(); }
  // One file sent to node through the commands: its answer.
  std::string send_to(test::Node& node) {
    fs::path file = dir / "note.txt";
    test::write_file(file, "hello");
    // The answer comes back through show as "ok 1" when the one file went out, or as "error"
    // followed by the reason.
    return show(cmd.call("send_files", Json{{"peer", node.id()}, {"paths", {file.string()}}}));
  }

  test::TempDir dir;
  test::CommandDriver cmd;
};

TEST_F(DeviceCommands, KeyRulesAndStoredText) {
  struct Case {
    std::string key;
    std::string answer;
    std::string stored;  // empty: unchanged
  } cases[] = {
      {"ab-cd-ef-1", "error Use at least 8 letters or digits.", ""},
      {"", "error Use at least 8 letters or digits.", ""},
      {"!!!! ---- ????", "error Use at least 8 letters or digits.", ""},
      {"\u00e9\u00e9\u00e9\u00e9abcdefg", "error Use at least 8 letters or digits.", ""},
      {" \tabcd efgh \n", "ok null", "abcd efgh"},
      {"\u3000abcdefgh\u00a0", "ok null", "abcdefgh"},
      {"Mixed-Case-Key1", "ok null", "Mixed-Case-Key1"},
  };
  // The cases run in order on one engine, so a rejected key must leave whatever was there before:
  // the first four expect the initial key, and each of the last three replaces the one before it.
  for (auto& c : cases) {
    std::string before = settings_snapshot(*cmd.engine).sync_key;
    size_t events = peers_changed();
    // Only ASCII letters and digits count toward the eight. "ab-cd-ef-1" has seven, and the
    // accented case has seven ASCII letters besides its four accented ones, so both fail.
    // Whitespace, the ideographic and no-break spaces included, is cut from both ends but kept
    // inside, so " \tabcd efgh \n" is stored as "abcd efgh".
    EXPECT_EQ(show(cmd.call("set_key", Json{{"key", c.key}})), c.answer) << c.key;
    // An empty stored field marks a rejected key, for which the key in memory and in the file must
    // equal what was there before the call.
    std::string expect = c.stored.empty() ? before : c.stored;
    EXPECT_EQ(settings_snapshot(*cmd.engine).sync_key, expect) << c.key;
    EXPECT_EQ(settings_file()["SyncKey"], expect) << c.key;
    // An accepted key raises exactly one PeersChanged, and a rejected one raises none.
    EXPECT_EQ(peers_changed(), events + (c.stored.empty() ? 0 : 1)) << c.key;
    if (!c.stored.empty()) {
      // The engine's group must be the one derived from the stored text, which shows the new keys
      // were put in force and not just saved.
      EXPECT_EQ(group(), derive_keys(c.stored).group);
    }
  }
  // The same text again goes through every step again.
  size_t events = peers_changed();
  EXPECT_EQ(show(cmd.call("set_key", Json{{"key", "Mixed-Case-Key1"}})), "ok null");
  EXPECT_EQ(peers_changed(), events + 1);

  // Arguments that do not parse never reach the key rules: a missing key and a number in place of
  // text both come back with the shared invalid-args prefix naming the command and the field.
  for (auto& [body, text] : std::vector<std::pair<Json, std::string>>{
           {Json::object(), "command set_key missing required key key"},
           {Json{{"key", 12345678}}, "invalid type: integer `12345678`, expected a string"},
       })
    EXPECT_EQ(show(cmd.call("set_key", body)),
              "error invalid args `key` for command `set_key`: " + text);
}

TEST_F(DeviceCommands, KeyChangeReachesAPairedEngineAndForgetsPresence) {
  // The receiver starts with the pairing key, while this engine is given different keys below, so
  // the first send must fail.
  test::Node receiver("Laptop", test::kPairKey, uuid_v4_text());
  receiver.listen();
  // The receiver is paired with this engine's device id, so once both hold the same keys it
  // accepts files from it.
  test::pair(receiver, Peer{settings_snapshot(*cmd.engine).device_id, "Desk", "linux", "", 0});
  {
    // Each piece of state set here is checked after the key change: the stored key is replaced,
    // and the other-key ids and both presence tables are emptied.
    auto s = cmd.engine->settings.lock();
    s->peers.push_back(receiver.as_peer());
    s->sync_key = "OLD-KEY-ABCDEFGH";
  }
  cmd.engine->keys.write(std::make_shared<const KeySet>(test::fixed_keys(7)));
  cmd.engine->other_key_ids.lock()->insert("someone-else");
  (*cmd.engine->lan_presence.lock())[receiver.id()].hello = mono_now();
  cmd.engine->relay_present.lock()->insert(receiver.id());
  // The device counts as online before the change, so its being offline afterwards shows that its
  // presence was dropped.
  ASSERT_TRUE(list_peers(*cmd.engine)[0].online);

  // The receiver holds the key in another spelling: the same keys.
  EXPECT_NE(send_to(receiver), "ok 1");
  EXPECT_EQ(show(cmd.call("set_key", Json{{"key", "test pair-key 2345"}})), "ok null");
  // The group now equals the receiver's even though the text differs from the receiver's spelling,
  // and the file keeps the text as it was given.
  EXPECT_EQ(group(), current_keys(receiver.engine())->group);
  EXPECT_EQ(settings_file()["SyncKey"], "test pair-key 2345");
  EXPECT_TRUE(cmd.engine->other_key_ids.lock()->empty());
  EXPECT_TRUE(cmd.engine->lan_presence.lock()->empty());
  EXPECT_TRUE(cmd.engine->relay_present.lock()->empty());
  // Stored devices stay, offline until heard with the new key.
  auto peers = list_peers(*cmd.engine);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_FALSE(peers[0].online);

  // With the keys now agreeing, the same send succeeds and the file lands in the receiver's
  // downloads with its content intact.
  EXPECT_EQ(send_to(receiver), "ok 1");
  EXPECT_TRUE(test::wait_history(receiver, "received", 1));
  EXPECT_EQ(test::read_file(receiver.downloads() / "note.txt"), "hello");
}

TEST_F(DeviceCommands, FailedSaveLeavesTheOldKeyInForceEverywhere) {
  test::Node receiver("Laptop", test::kPairKey, uuid_v4_text());
  receiver.listen();
  // Setting the key through the command puts kPairKey both in the file and in force, matching the
  // receiver.
  ASSERT_EQ(show(cmd.call("set_key", Json{{"key", test::kPairKey}})), "ok null");
  cmd.engine->settings.lock()->peers.push_back(receiver.as_peer());
  const std::string old_group = group();
  // The file's bytes are kept so the test can show below that the refused change leaves the file
  // untouched to the byte.
  const std::string old_file = test::read_file(cmd.engine->data_dir / "settings.json");

  // A folder where the save writes its temporary file: every save fails,
  // also for root.
  fs::path blocker = atomic_temp_path(cmd.engine->data_dir / "settings.json");
  fs::create_directories(blocker);
  // A failed save must raise no PeersChanged.
  size_t events = peers_changed();
  // The answer carries the OS error text of the failed save, and the checks below show that
  // neither the keys, the settings in memory, the snapshot nor the file took the new key.
  EXPECT_EQ(show(cmd.call("set_key", Json{{"key", "ANOTHER-KEY-9999"}})),
            "error Is a directory (os error 21)");
  EXPECT_EQ(group(), old_group);
  EXPECT_EQ(settings_snapshot(*cmd.engine).sync_key, test::kPairKey);
  // The page's snapshot must not hold the refused key either.
  EXPECT_EQ(show(cmd.call("snapshot")).find("ANOTHER"), std::string::npos);
  EXPECT_EQ(test::read_file(cmd.engine->data_dir / "settings.json"), old_file);
  EXPECT_EQ(peers_changed(), events);
  // Sending still works with the old key, which the receiver shares.
  EXPECT_EQ(send_to(receiver), "ok 1");

  // A later unrelated save writes the key in force, not the refused one.
  fs::remove(blocker);
  // Any option change saves the whole settings, so this one shows that the refused key was not
  // left waiting in memory to be written later.
  ASSERT_EQ(show(cmd.call("change", Json{{"option", {{"name", "sync_images"}, {"value", false}}}})),
            "ok null");
  EXPECT_EQ(settings_file()["SyncKey"], test::kPairKey);
}

TEST_F(DeviceCommands, OverlappingKeyChangesLeaveOneKeyWhole) {
  // send queues a call without waiting for its answer, so both key changes are in flight before
  // either completes.
  auto a = cmd.send("set_key", Json{{"key", "FIRST-KEY-AAAA"}});
  auto b = cmd.send("set_key", Json{{"key", "SECOND-KEY-BBBB"}});
  ASSERT_TRUE(test::pump_until([&] { return a->has_value() && b->has_value(); }));
  EXPECT_EQ(show(**a), "ok null");
  EXPECT_EQ(show(**b), "ok null");
  // Which key wins is not fixed; the test only requires that memory, the file and the keys in
  // force all name the same one.
  std::string stored = settings_snapshot(*cmd.engine).sync_key;
  EXPECT_EQ(settings_file()["SyncKey"], stored);
  EXPECT_EQ(group(), derive_keys(stored).group) << stored;
}

TEST_F(DeviceCommands, NewKeysAreLongAndStoreNothing) {
  // Seven groups of four from a 32-symbol alphabet that leaves out I, O, 0 and 1, joined by six
  // hyphens.
  const std::regex form("^([A-HJ-NP-Z2-9]{4}-){6}[A-HJ-NP-Z2-9]{4}$");
  std::string before = test::read_file(cmd.engine->data_dir / "settings.json");
  std::set<std::string> seen;
  for (const char* name : {"new_key", "new_long_key", "new_key", "new_long_key"}) {
    // Both commands ignore the argument object.
    auto o = cmd.call(name, Json{{"ignored", 1}});
    ASSERT_TRUE(o.ok) << name;
    std::string key = o.value.get<std::string>();
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    EXPECT_TRUE(is_long_key(key));
    seen.insert(key);
  }
  // Four calls gave four different keys, so no call repeated an earlier one.
  EXPECT_EQ(seen.size(), 4u);
  // Generating a key neither saves it nor puts it in force: the file is unchanged and no keys are
  // current.
  EXPECT_EQ(test::read_file(cmd.engine->data_dir / "settings.json"), before);
  EXPECT_FALSE(current_keys(*cmd.engine));
}

TEST_F(DeviceCommands, AddressChecksComeBeforeAnyProbe) {
  const std::string bad = "error Enter an IPv4 address like 192.168.1.20.";
  // The rejected forms include leading zeros, octets over 255, too few or too many parts, names,
  // blanks, an empty part, a sign, a prefix length, a port, hex, a space inside, IPv6 and a
  // non-ASCII digit.
  for (const char* address :
       {"020.1.1.1", "10.0.0.01", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.999", "localhost",
        "bramblet.example", "", "   ", "1..2.3", "+1.2.3.4", "1.2.3.4/24", "1.2.3.4:47820",
        "0x7f.0.0.1", "1.2.3.4 5", "::1", "\u0661.2.3.4"})
    EXPECT_EQ(show(cmd.call("add_address", Json{{"address", address}})), bad) << address;
  // The address is checked before the key.
  EXPECT_EQ(show(cmd.call("add_address", Json{{"address", "0.0.0.0"}})),
            "error Set a sync key first.");
  // A number in place of text fails at argument parsing, before either check.
  EXPECT_EQ(show(cmd.call("add_address", Json{{"address", 7}})),
            "error invalid args `address` for command `add_address`: invalid type: integer `7`, "
            "expected a string");

  // This engine has no network (no send socket): the probe ends at once
  // with the sentence, the address as parsed.
  cmd.engine->keys.write(std::make_shared<const KeySet>(test::fixed_keys()));
  // Whitespace around the address is trimmed before parsing, and the error quotes the trimmed
  // address.
  EXPECT_EQ(show(cmd.call("add_address", Json{{"address", " \t10.1.2.3 \n"}})),
            "error No Bramblet with your sync key answered at 10.1.2.3.");
}

TEST_F(DeviceCommands, ForgetRemovesTheDeviceAndItsPresence) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  {
    auto s = cmd.engine->settings.lock();
    // Only a has an address and port; both get a presence entry below, so removing one while
    // keeping the other can be seen.
    s->peers = {{a, "Laptop", "linux", "10.0.0.2", 47821}, {b, "Phone", "android", "", 0}};
  }
  (*cmd.engine->lan_presence.lock())[a].hello = mono_now();
  (*cmd.engine->lan_presence.lock())[b].hello = mono_now();

  size_t events = peers_changed();
  EXPECT_EQ(show(cmd.call("forget", Json{{"id", a}})), "ok null");
  // The file keeps only b, written with capitalised field names and every field, the empty address
  // and zero port included.
  EXPECT_EQ(dump_compact(settings_file()["Peers"]),
            R"([{"Id":")" + b + R"(","Name":"Phone","Platform":"android","Ip":"","Port":0}])");
  EXPECT_FALSE(cmd.engine->lan_presence.lock()->count(a));
  EXPECT_TRUE(cmd.engine->lan_presence.lock()->count(b));
  EXPECT_EQ(peers_changed(), events + 1);

  // No match: the settings are still saved and the change still raised.
  fs::remove(cmd.engine->data_dir / "settings.json");
  // "nobody", an id one character short of b's, and an empty id all match nothing.
  for (const char* id : {"nobody", "22222222-2222-4222-8222-22222222222", ""})
    EXPECT_EQ(show(cmd.call("forget", Json{{"id", id}})), "ok null");
  // The settings file deleted above is written again, holding b alone.
  EXPECT_EQ(settings_file()["Peers"].size(), 1u);
  // One event comes from the first forget, and one more from each of the three unmatched calls.
  EXPECT_EQ(peers_changed(), events + 4);

  // A raw bytes payload is refused at argument parsing, before any lookup, and the error names the
  // id field.
  EXPECT_EQ(show(cmd.call("forget", shell::RawBytes{{1}})),
            "error invalid args `id` for command `forget`: command forget expected a value for "
            "key id but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace bramblet
