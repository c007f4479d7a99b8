// settings.json: the pretty form, the reading rules, atomic writes and the
// default download folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/settings.h"
#include "support/test_support.h"

using namespace bramblet;
using bramblet::test::TempDir;

namespace {

// A name with a quote, a backslash and a newline exercises the serializer's escaping, while a set
// UseRemote and one peer make both optional parts of the output appear.
Settings sample() {
  Settings s;
  s.device_id = "11111111-2222-4333-8444-555555555555";
  s.device_name = "desk \"one\"\\\n";
  s.sync_key = "ABCD-EFGH";
  s.auto_send_clipboard = false;
  s.download_folder = "/home/a/Downloads";
  s.use_remote = UseRemote::False;
  s.peers.push_back(Peer{"p1", "Phone", "android", "192.168.1.5", 47821});
  return s;
}

// What reaches the disk, in order: this program's own fsync and rename stand
// in for the C library's and pass each call on.
std::mutex disk_calls_mutex;
// Calls are kept in the order they happen, under disk_calls_mutex; a test clears the list before
// it writes and then keeps only the entries for its own folder, since other code in the process
// may also fsync or rename.
std::vector<std::string> disk_calls;

void note_disk_call(std::string call) {
  std::lock_guard lk(disk_calls_mutex);
  disk_calls.push_back(std::move(call));
}

}  // namespace

// With C linkage at global scope this definition is the one the test binary links against, and
// dlsym with RTLD_NEXT finds the next fsync once, on the first call. The descriptor is named by
// reading its /proc/self/fd link; if that fails, ec is set and the entry is just "fsync ".
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  note_disk_call("fsync " + target.string());
  return real(fd);
}

// Only the source path is recorded, which is the temporary file the atomic write renames.
extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  note_disk_call(std::string("rename ") + from);
  return real(from, to);
}

// The exact expected text fixes the key order, the two-space indent and the lack of a trailing
// newline. Fields that sample() leaves alone appear with their defaults, and DeviceName shows
// quote, backslash and newline each written as a two-character escape.
TEST(Settings, PrettyFormByteForByte) {
  EXPECT_EQ(serialize_settings(sample()),
            "{\n"
            "  \"DeviceId\": \"11111111-2222-4333-8444-555555555555\",\n"
            "  \"DeviceName\": \"desk \\\"one\\\"\\\\\\n\",\n"
            "  \"SyncKey\": \"ABCD-EFGH\",\n"
            "  \"AutoSendClipboard\": false,\n"
            "  \"AutoReceiveClipboard\": true,\n"
            "  \"SyncImages\": true,\n"
            "  \"DownloadFolder\": \"/home/a/Downloads\",\n"
            "  \"DownloadFolderMigrated\": true,\n"
            "  \"ExplorerMenu\": true,\n"
            "  \"FirstRunDone\": false,\n"
            "  \"Onboarded\": false,\n"
            "  \"UseRemote\": false,\n"
            "  \"Peers\": [\n"
            "    {\n"
            "      \"Id\": \"p1\",\n"
            "      \"Name\": \"Phone\",\n"
            "      \"Platform\": \"android\",\n"
            "      \"Ip\": \"192.168.1.5\",\n"
            "      \"Port\": 47821\n"
            "    }\n"
            "  ]\n"
            "}");
  // With UseRemote Unset the key is left out entirely rather than written as null, and an empty
  // peer list closes on the same line as its key.
  Settings none = sample();
  none.use_remote = UseRemote::Unset;
  none.peers.clear();
  std::string text = serialize_settings(none);
  EXPECT_EQ(text.find("UseRemote"), std::string::npos);
  EXPECT_NE(text.find("\"Peers\": []\n}"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(Settings, RoundTripAndControlCharacters) {
  Settings s = sample();
  s.device_name = std::string("a\x01z\x7f\xC3\xA9", 6);
  auto text = serialize_settings(s);
  EXPECT_NE(text.find("a\\u0001z\x7f\xC3\xA9"), std::string::npos);
  auto back = parse_settings(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(Settings, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty object", "{}", true},
      {"white space around", " \n\t{}\r\n ", true},
      {"byte-order mark", "\xEF\xBB\xBF{\"SyncKey\":\"K\"}", true},
      {"empty file", "", false},
      {"white space only", "  \n", false},
      {"trailing data", "{} {}", false},
      {"array", "[]", false},
      {"repeated key", "{\"SyncKey\":\"a\",\"SyncKey\":\"b\"}", false},
      {"repeated key by escape", "{\"SyncKey\":\"a\",\"\\u0053yncKey\":\"b\"}", false},
      {"null flag", "{\"AutoSendClipboard\":null}", false},
      {"string flag", "{\"Onboarded\":\"true\"}", false},
      {"number text", "{\"DeviceName\":5}", false},
      {"UseRemote null", "{\"UseRemote\":null}", true},
      {"UseRemote string", "{\"UseRemote\":\"yes\"}", false},
      {"unknown key skipped", "{\"Whatever\":{\"deep\":[1,2,{}]}}", true},
      {"peer port too big", "{\"Peers\":[{\"Id\":\"a\",\"Port\":70000}]}", false},
      {"peer port negative", "{\"Peers\":[{\"Port\":-1}]}", false},
      {"peer port fraction", "{\"Peers\":[{\"Port\":1.0}]}", false},
      {"peer repeated key", "{\"Peers\":[{\"Id\":\"a\",\"Id\":\"b\"}]}", false},
      {"peer unknown key", "{\"Peers\":[{\"Id\":\"a\",\"Extra\":1}]}", true},
      {"peers not array", "{\"Peers\":{}}", false},
      {"peer not object", "{\"Peers\":[1]}", false},
      {"invalid utf-8", "{\"DeviceName\":\"\xFF\"}", false},
  };
  // Only whether a value comes back is checked; the case name is printed on failure.
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text).has_value(), c.valid) << c.name;
}

TEST(Settings, DefaultsFillAbsentKeys) {
  // Absent keys take defaults: a generated 36-character device id and the host's name. The two
  // peers with the same Id are both kept, and their missing fields are empty or zero.
  auto s = parse_settings("{\"SyncKey\":\"K\",\"Peers\":[{\"Id\":\"a\"},{\"Id\":\"a\"}]}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sync_key, "K");
  EXPECT_EQ(s->device_id.size(), 36u);
  EXPECT_EQ(s->device_name, host_device_name());
  EXPECT_TRUE(s->auto_send_clipboard);
  EXPECT_TRUE(s->download_folder_migrated);
  EXPECT_FALSE(s->first_run_done);
  EXPECT_EQ(s->use_remote, UseRemote::Unset);
  ASSERT_EQ(s->peers.size(), 2u);  // duplicates are kept
  EXPECT_EQ(s->peers[0], (Peer{"a", "", "", "", 0}));
  // The parser maps a JSON true to UseRemote::True, not just to some set state.
  auto t = parse_settings("{\"UseRemote\":true}");
  EXPECT_EQ(t->use_remote, UseRemote::True);
}

// Writing twice to the same target checks that the second write replaces the first, that the file
// ends with mode 0600 and that no .tmp file is left behind.
TEST(Settings, AtomicWriteCreatesParentsWithPrivateMode) {
  TempDir dir;
  auto target = dir / "a/b/settings.json";
  ASSERT_TRUE(write_file_atomically(target, "one").ok());
  ASSERT_TRUE(write_file_atomically(target, "two").ok());
  EXPECT_EQ(test::read_file(target), "two");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/settings.tmp"));

  // Only the last extension is replaced by .tmp, and .tmp is added when there is none; so
  // "settings.json.bad" becomes "settings.json.tmp".
  EXPECT_EQ(atomic_temp_path("/x/history.json"), "/x/history.tmp");
  EXPECT_EQ(atomic_temp_path("/x/noext"), "/x/noext.tmp");
  EXPECT_EQ(atomic_temp_path("/x/settings.json.bad"), "/x/settings.json.tmp");

  // A parent that is a file cannot be created: the error comes back.
  test::write_file(dir / "file", "x");
  // The failure to create a folder under a regular file comes back as a status that is not ok.
  auto st2 = write_file_atomically(dir / "file/sub/x.json", "y");
  EXPECT_FALSE(st2.ok());
}

TEST(Settings, AtomicWriteFlushesTheFileThenTheRenameInItsFolder) {
  TempDir dir;
  // The folder is canonicalized because the /proc fd links give resolved paths, and the filter
  // below must match them.
  auto folder = std::filesystem::canonical(dir.path());
  {
    std::lock_guard lk(disk_calls_mutex);
    disk_calls.clear();
  }
  ASSERT_TRUE(write_file_atomically(folder / "relay-seen.json", "{}").ok());
  std::vector<std::string> calls;
  {
    std::lock_guard lk(disk_calls_mutex);
    for (const std::string& c : disk_calls)
      if (c.find(folder.string()) != std::string::npos) calls.push_back(c);
  }
  // Flushing the folder after the rename is what makes the new name itself reach the disk.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + (folder / "relay-seen.tmp").string(),
                                             "rename " + (folder / "relay-seen.tmp").string(),
                                             "fsync " + folder.string()}));
}

TEST(Settings, UserDirsDownloadFolder) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63harg\x65ments\"\n",
       "/home/a/T\xC3\xA9l\xC3\xA9\x63harg\x65ments"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"# c\n XDG_DOWNLOAD_DIR \t= \"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=$HOME/x\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/a/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "/home/a/a\"b"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", std::nullopt},
  };
  // Only a quoted value is accepted, with $HOME replaced by the given home. Comments and spaces
  // around the key and = are allowed, an escaped quote is unescaped and other bytes pass through
  // unchanged. An empty path after $HOME or a relative path gives nothing, so a later valid line
  // is used instead.
  for (const auto& c : cases)
    EXPECT_EQ(parse_user_dirs_download(c.text, "/home/a"), c.want) << c.text;
}
