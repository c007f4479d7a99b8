// Loading the engine, the data directory rule, the history log and the
// replay cache file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/discovery/hello.h"
#include "core/engine.h"
#include "core/json.h"
#include "core/paths.h"
#include "support/test_support.h"

using namespace bramblet;
using bramblet::test::EventLog;
using bramblet::test::read_file;
using bramblet::test::TempDir;
using bramblet::test::write_file;
namespace fs = std::filesystem;

namespace {

// Only the nine permission bits, or 0 when stat fails, so a missing file never compares equal to
// 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sets a variable for one scope, or removes it for a null value, and on destruction puts the
// earlier value back or unsets it again. Nested scopes unwind in reverse. name_ keeps only the
// pointer, so the name must outlive the object, as string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// BRAMBLET_DATA_DIR wins whenever it is set, even to an empty string. Otherwise XDG_CONFIG_HOME is
// used only when absolute, and HOME/.config is the fallback; Bramblet is appended in both cases.
TEST(DataDir, Rules) {
  {
    ScopedEnv d("BRAMBLET_DATA_DIR", "/data/x");
    EXPECT_EQ(data_dir(), "/data/x");
  }
  {
    ScopedEnv d("BRAMBLET_DATA_DIR", "");
    EXPECT_EQ(data_dir(), "");
  }
  ScopedEnv d("BRAMBLET_DATA_DIR", nullptr);
  ScopedEnv h("HOME", "/home/a");
  {
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(data_dir(), "/home/a/.config/Bramblet");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", "relative/path");
    EXPECT_EQ(data_dir(), "/home/a/.config/Bramblet");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(data_dir(), "/cfg/Bramblet");
  }
}

// The directory is missing two levels deep and gets created. A 36-character device id is made, no
// keys exist, and the defaults are written at once with owner-only permissions.
TEST(LoadEngine, FirstStartWritesDefaults) {
  TempDir tmp;
  auto dir = tmp / "new/Bramblet";
  auto e = load_engine(dir, nullptr);
  auto s = settings_snapshot(*e);
  EXPECT_EQ(s.device_id.size(), 36u);
  EXPECT_FALSE(current_keys(*e));
  EXPECT_TRUE(history_snapshot(*e).empty());
  EXPECT_EQ(read_file(dir / "settings.json"), serialize_settings(s));
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
  EXPECT_EQ(*e->tcp_port.lock(), 47821);
  EXPECT_EQ(*e->relay_url.lock(), builtin_relay_url());
  EXPECT_TRUE(e->relay_status.lock()->empty());
  EXPECT_EQ(e->active_receives.load(), 0u);
}

TEST(LoadEngine, InvalidSettingsAreCopiedAsideAndReplaced) {
  // An empty file, a repeated key and a null value each make the settings invalid.
  for (std::string bad : {std::string(""), std::string("{\"SyncKey\":\"a\",\"SyncKey\":\"b\"}"),
                          std::string("{\"AutoSendClipboard\":null}")}) {
    TempDir tmp;
    write_file(tmp / "settings.json", bad);
    // The original is left readable by others, so the test shows that the .bad copy is narrowed to
    // 0600 anyway.
    chmod((tmp / "settings.json").c_str(), 0644);
    auto e = load_engine(tmp.path(), nullptr);
    EXPECT_EQ(read_file(tmp / "settings.json.bad"), bad);
    EXPECT_EQ(mode_of(tmp / "settings.json.bad"), 0600u) << "the copy holds the sync key";
    auto s = settings_snapshot(*e);
    EXPECT_TRUE(s.sync_key.empty());
    EXPECT_EQ(read_file(tmp / "settings.json"), serialize_settings(s));
  }
}

TEST(LoadEngine, UnreadableSettingsAreMovedAsideNotOverwritten) {
  TempDir tmp;
  // A folder where the file should be cannot be read, but exists.
  fs::create_directories(tmp / "settings.json/inner");
  // Loading still succeeds: the folder is renamed whole to settings.json.bad, contents included,
  // and a fresh regular file takes its place.
  auto e = load_engine(tmp.path(), nullptr);
  EXPECT_TRUE(fs::is_directory(tmp / "settings.json.bad/inner"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "settings.json"));
  EXPECT_EQ(settings_snapshot(*e).device_id.size(), 36u);
}

TEST(LoadEngine, KeepsValidSettingsCanonicalised) {
  TempDir tmp;
  // A byte-order mark, an unknown key and a null are accepted on load, but the rewritten file
  // drops all three.
  write_file(tmp / "settings.json",
             "\xEF\xBB\xBF{\"DeviceId\":\"id-1\",\"SyncKey\":\"abcd-efgh\",\"Unknown\":1,"
             "\"UseRemote\":null,\"Peers\":[{\"Id\":\"p\",\"Ip\":\"10.0.0.2\",\"Port\":47821}]}");
  auto e = load_engine(tmp.path(), nullptr);
  auto s = settings_snapshot(*e);
  EXPECT_EQ(s.device_id, "id-1");
  ASSERT_TRUE(current_keys(*e));
  // Keys from "abcd-efgh" equal those derived from "ABCDEFGH", so case and the dash do not change
  // the group key.
  EXPECT_EQ(current_keys(*e)->group, derive_keys("ABCDEFGH").group);
  std::string text = read_file(tmp / "settings.json");
  EXPECT_EQ(text, serialize_settings(s));
  EXPECT_EQ(text.find("Unknown"), std::string::npos);
  EXPECT_EQ(text.find("UseRemote"), std::string::npos);
  EXPECT_NE(text.rfind("{", 0), std::string::npos) << "no byte-order mark written back";
  // Peer lookup matches the id exactly: "P" does not find "p".
  EXPECT_EQ(find_peer(*e, "p")->port, 47821);
  EXPECT_FALSE(find_peer(*e, "P"));
}

TEST(LoadEngine, UpsertPeerKeepsAddress) {
  TempDir tmp;
  write_file(tmp / "settings.json",
             "{\"Peers\":[{\"Id\":\"p\",\"Name\":\"old\",\"Ip\":\"192.168.1.5\",\"Port\":47821}]}");
  auto e = load_engine(tmp.path(), nullptr);
  Hello h;
  h.id = "p";
  h.name = "new";
  h.platform = "ios";
  // For a known id the hello updates name and platform but keeps the stored address and port. An
  // unknown id is appended after the existing peers with an empty address and port 0.
  ASSERT_TRUE(upsert_peer(*e, h).ok());
  h.id = "q";
  ASSERT_TRUE(upsert_peer(*e, h).ok());
  auto s = settings_snapshot(*e);
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_EQ(s.peers[0], (Peer{"p", "new", "ios", "192.168.1.5", 47821}));
  EXPECT_EQ(s.peers[1], (Peer{"q", "new", "ios", "", 0}));
  EXPECT_EQ(read_file(tmp / "settings.json"), serialize_settings(s));
}

TEST(History, JsonFormAndLimit) {
  TempDir tmp;
  EventLog log;
  auto e = load_engine(tmp.path(), log.sink());
  // 201 appends against a limit of 200, listed newest first, so n0 drops out. The last path holds
  // an invalid byte, which the snapshot stores replaced by a three-byte sequence.
  for (int i = 0; i < 201; ++i)
    append_history(*e, "sent", "n" + std::to_string(i),
                   i == 200 ? std::optional<std::string>("/tmp/f\xFF") : std::nullopt);
  auto h = history_snapshot(*e);
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().text, "n200");
  EXPECT_EQ(h.back().text, "n1");
  EXPECT_EQ(h.front().path, "/tmp/f\xEF\xBF\xBD");
  auto file = read_file(tmp / "history.json");
  auto parsed = parse_json_strict(file);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 200u);
  // No text or path holds a space, so any space in the file would come from formatting.
  EXPECT_EQ(file.find(' '), std::string::npos);
  EXPECT_EQ(serialize_entry(Entry{5, "error", "a \"b\"", std::nullopt}).dump(),
            "{\"ts\":5,\"kind\":\"error\",\"text\":\"a \\\"b\\\"\"}");
  EXPECT_EQ(dump_compact(serialize_entry(Entry{-1, "received", "x", "/p"})),
            "{\"ts\":-1,\"kind\":\"received\",\"text\":\"x\",\"path\":\"/p\"}");
  // One History event per append, 201 in all, though only 200 entries remain.
  EXPECT_EQ(log.of<ev::History>().size(), 201u);
}

// history.json and relay-seen.json are written by hand for speed: byte for
// byte what dumping the JSON values gives, whatever the text holds.
TEST(History, HandWrittenFilesMatchTheJsonDump) {
  // Each text serves as a text, a kind, a path and a replay key. Together they cover the empty
  // string, quotes and backslash, control bytes, DEL, valid multibyte UTF-8 and invalid bytes.
  const char* texts[] = {"",
                         "plain text",
                         "a \"quoted\" \\ name",
                         "tab\tnew\nline\x01\x1f",
                         "del\x7f",
                         "caf\xC3\xA9 \xE2\x9C\x93",
                         "bad \xFF\xC3 utf8"};
  std::deque<Entry> entries;
  Json arr = Json::array();
  ReplayCache cache;
  Json obj = Json::object();
  int64_t ts = -3;
  for (const char* t : texts) {
    Entry e{ts++, "received", t, std::nullopt};
    entries.push_back(e);
    entries.push_back(Entry{ts++, t, "x", std::string(t)});
    arr.push_back(serialize_entry(entries[entries.size() - 2]));
    arr.push_back(serialize_entry(entries.back()));
    // The cache holds one key at a time, compared with the dump of a one-key object.
    cache.seen = {{t, ts}};
    obj = Json::object();
    obj[std::string(t)] = ts;
    EXPECT_EQ(serialize_replay_cache(cache), dump_compact(obj)) << t;
  }
  EXPECT_EQ(serialize_history(entries), dump_compact(arr));
  EXPECT_EQ(serialize_history({}), "[]");

  // The texts kept ready between writes stay in step with what is held:
  // through the limit, an outside change, expiry and odd ivs.
  TempDir tmp;
  write_file(tmp / "history.json", "[{\"ts\":1,\"kind\":\"info\",\"text\":\"loaded\"}]");
  // History starts from a loaded file rather than an empty list, so the kept text must begin from
  // loaded data.
  auto e = load_engine(tmp.path(), [](EngineEvent) {});
  for (int i = 0; i < 205; ++i) {
    // At i == 100 an entry is removed behind the engine's back through the locked history; the
    // next write must reflect it, so the kept text cannot just be extended.
    if (i == 100) e->history.lock()->pop_back();
    append_history(*e, "sent", texts[i % std::size(texts)],
                   i % 2 ? std::optional<std::string>(texts[i % 3]) : std::nullopt);
    auto h = history_snapshot(*e);
    ASSERT_EQ(read_file(tmp / "history.json"),
              serialize_history(std::deque<Entry>(h.begin(), h.end())))
        << i;
  }
  ReplayCache c;
  c.path = tmp / "relay-seen.json";
  const int64_t now = 1'000'000'000'000;
  // After each remember the file must load back equal to what is held. At i == 5 the current time
  // passed is 2 * kReplayKeepMs later, so every earlier entry has expired by then.
  for (int i = 0; i < 8; ++i) {
    // ivs come from a strictly parsed header: valid UTF-8 (the last text is not).
    remember_iv(c, texts[i % (std::size(texts) - 1)], now + i,
                now + (i == 5 ? 2 * kReplayKeepMs : 0));
    ASSERT_EQ(load_replay_cache(c.path).seen, c.seen) << i;
  }
}

// The sink appends from inside the first append's event, which only works if the event is raised
// after the history lock is released. depth limits this to one nested level. The inner entry was
// added last, so it is listed first.
TEST(History, EventAfterLockAllowsNestedAppend) {
  TempDir tmp;
  // Declared before load_engine so the lambda can capture it by reference; it is assigned before
  // any append raises an event.
  EnginePtr e;
  int depth = 0;
  e = load_engine(tmp.path(), [&](EngineEvent ev) {
    if (std::holds_alternative<ev::History>(ev) && depth++ == 0)
      append_history(*e, "clip", "inner");
  });
  append_history(*e, "received", "outer");
  auto h = history_snapshot(*e);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].text, "inner");
}

TEST(History, FailedWriteStillRaisesEvent) {
  TempDir tmp;
  EventLog log;
  auto e = load_engine(tmp.path(), log.sink());
  fs::create_directories(tmp / "history.json/x");  // the rename cannot replace a folder
  append_error(*e, "boom");
  ASSERT_EQ(log.of<ev::History>().size(), 1u);
  EXPECT_EQ(log.of<ev::History>()[0].entry.kind, "error");
  EXPECT_EQ(history_snapshot(*e).size(), 1u);
}

TEST(History, LoadingRules) {
  std::string many = "[";
  for (int i = 0; i < 500; ++i)
    many += (i ? "," : "") + std::string("{\"ts\":") + std::to_string(i) +
            ",\"kind\":\"info\",\"text\":\"t\"}";
  many += "]";
  // An entry needs an integer ts within int64 (9223372036854775808 is one past the maximum) and
  // string kind and text. path may be a string, null or absent, and extra keys are ignored. A
  // repeated key, a byte-order mark or a top-level object rejects the whole file.
  struct Case {
    const char* name;
    std::string text;
    int count;  // -1 = invalid
  } cases[] = {
      {"500 entries", many, 500},
      {"null path", "[{\"ts\":1,\"kind\":\"a\",\"text\":\"b\",\"path\":null}]", 1},
      {"extra key", "[{\"ts\":1,\"kind\":\"a\",\"text\":\"b\",\"x\":[1]}]", 1},
      {"missing ts", "[{\"kind\":\"a\",\"text\":\"b\"}]", -1},
      {"ts fraction", "[{\"ts\":1.5,\"kind\":\"a\",\"text\":\"b\"}]", -1},
      {"ts too big", "[{\"ts\":9223372036854775808,\"kind\":\"a\",\"text\":\"b\"}]", -1},
      {"path number", "[{\"ts\":1,\"kind\":\"a\",\"text\":\"b\",\"path\":1}]", -1},
      {"repeated key", "[{\"ts\":1,\"ts\":2,\"kind\":\"a\",\"text\":\"b\"}]", -1},
      {"byte-order mark", "\xEF\xBB\xBF[]", -1},
      {"object", "{}", -1},
  };
  for (const auto& c : cases) {
    auto h = parse_history(c.text);
    if (c.count < 0) {
      EXPECT_FALSE(h) << c.name;
    } else {
      ASSERT_TRUE(h) << c.name;
      EXPECT_EQ(static_cast<int>(h->size()), c.count) << c.name;
    }
  }
  // A null path loads as no path, so it is not written back.
  auto h = parse_history("[{\"ts\":1,\"kind\":\"a\",\"text\":\"b\",\"path\":null}]");
  EXPECT_EQ(dump_compact(serialize_entry(h->front())), "{\"ts\":1,\"kind\":\"a\",\"text\":\"b\"}");

  TempDir tmp;
  write_file(tmp / "history.json", many);
  auto e = load_engine(tmp.path(), nullptr);
  EXPECT_EQ(history_snapshot(*e).size(), 500u);
  // The limit applies only on the next append: 500 loaded entries plus one new shrink to 200.
  append_history(*e, "info", "new");
  EXPECT_EQ(history_snapshot(*e).size(), 200u);

  // An invalid history loads as empty, and the file on disk is left as it was.
  TempDir tmp2;
  write_file(tmp2 / "history.json", "[{\"kind\":\"a\",\"text\":\"b\"}]");
  auto e2 = load_engine(tmp2.path(), nullptr);
  EXPECT_TRUE(history_snapshot(*e2).empty());
  EXPECT_EQ(read_file(tmp2 / "history.json"), "[{\"kind\":\"a\",\"text\":\"b\"}]");
}

TEST(ReplayCache, LoadingRules) {
  struct Case {
    const char* text;
    size_t count;
  } cases[] = {
      {"{\"a\":1,\"b\":-5}", 2}, {"{\"a\":1,\"a\":7}", 1}, {"[]", 0},
      {"{\"a\":\"1\"}", 0},      {"{\"a\":1.5}", 0},       {" {} ", 0},
      {"{\"a\":1}x", 0},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "relay-seen.json", c.text);
    auto cache = load_replay_cache(tmp / "relay-seen.json");
    EXPECT_EQ(cache.seen.size(), c.count) << c.text;
    EXPECT_EQ(cache.path, tmp / "relay-seen.json");
  }
  TempDir tmp;
  write_file(tmp / "relay-seen.json", "{\"a\":1,\"a\":7}");
  EXPECT_EQ(load_replay_cache(tmp / "relay-seen.json").seen.at("a"), 7);
}

TEST(ReplayCache, ReserveRememberExpiryAndEviction) {
  TempDir tmp;
  ReplayCache c;
  c.path = tmp / "relay-seen.json";
  const int64_t now = 1'000'000'000'000;
  // reserve_iv refuses an iv that is in flight or seen and not yet expired, and release_iv frees
  // an in-flight one. remember_iv moves the iv to seen, expiring at the given time plus
  // kReplayKeepMs, and clears in_flight.
  EXPECT_TRUE(reserve_iv(c, "iv1", now));
  EXPECT_FALSE(reserve_iv(c, "iv1", now)) << "in flight on another connection";
  release_iv(c, "iv1");
  EXPECT_TRUE(reserve_iv(c, "iv1", now));
  remember_iv(c, "iv1", now + 5000, now);
  EXPECT_EQ(c.seen.at("iv1"), now + 5000 + kReplayKeepMs);
  EXPECT_TRUE(c.in_flight.empty());
  // The expiry time itself still blocks; one millisecond later it no longer does.
  EXPECT_FALSE(reserve_iv(c, "iv1", now + 5000 + kReplayKeepMs));
  EXPECT_TRUE(reserve_iv(c, "iv1", now + 5001 + kReplayKeepMs)) << "expired entries do not block";
  release_iv(c, "iv1");
  EXPECT_EQ(load_replay_cache(c.path).seen, c.seen);

  // INT64_MAX - 10 + kReplayKeepMs would overflow, so the expiry is capped at INT64_MAX.
  remember_iv(c, "max", INT64_MAX - 10, now);
  EXPECT_EQ(c.seen.at("max"), INT64_MAX);

  // A loaded file above the limit: expired entries go first, then the oldest
  // one while 20,000 or more remain.
  ReplayCache big;
  big.path = tmp / "big.json";
  // Of 30,100 entries, 100 have expired. Adding "fresh" drops those, then the single oldest (k0,
  // with the lowest expiry), leaving 30,000 while k1 stays.
  for (int i = 0; i < 30000; ++i) big.seen["k" + std::to_string(i)] = now + 1 + i;
  for (int i = 0; i < 100; ++i) big.seen["old" + std::to_string(i)] = now - 1;
  remember_iv(big, "fresh", now, now);
  EXPECT_EQ(big.seen.size(), 30000u);
  EXPECT_FALSE(big.seen.count("k0"));
  EXPECT_TRUE(big.seen.count("k1"));
}
