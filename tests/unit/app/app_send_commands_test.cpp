// Sending, revealing and folder commands as the page calls them, against a
// real receiving engine and with a fake xdg-open on PATH that records what it
// was given.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/open_path.h"
#include "core/history.h"
#include "core/settings.h"
#include "core/util/random.h"
#include "support/command_calls.h"
#include "support/transfer_pair.h"

namespace bramblet {
namespace {

namespace fs = std::filesystem;
using test::show;

// Children of this process that have ended but were not reaped.
int zombie_children() {
  // Scans every numeric entry in /proc; if /proc cannot be opened the count is zero, so a wait on
  // it does not block.
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Entries whose names do not start with a digit are not processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    // The one-letter state and then the parent pid follow the command field.
    rest >> state >> ppid;
    // Only a child of this test process that is in state Z is counted.
    if (ppid == getpid() && state == 'Z') count++;
  }
  closedir(d);
  return count;
}

class SendCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every start of xdg-open in this file reaches the fake.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // Each record holds the argument count, each argument after a "|", then " fds" and the numbers
    // of the descriptors open in the fake's own shell.
    fs::create_directories(dir / "bin");
    // One write per start, so records of starts that run at once never
    // interleave.
    test::write_file(dir / "bin/xdg-open",
                     "#!/bin/sh\n"
                     "r=\"$#\"; for a in \"$@\"; do r=\"$r|$a\"; done\n"
                     "r=\"$r fds\"; for f in /proc/$$/fd/*; do r=\"$r ${f##*/}\"; done\n"
                     "printf '%s\\n' \"$r\" >> '" +
                         (dir / "opened").string() + "'\n");
    // owner_all gives the owner execute permission, without which the fake cannot start.
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    // Prepending the fake's folder means it is found before any real xdg-open.
    setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
    cmd.start(dir / "data");
  }
  // PATH is put back so later tests do not reach the fake.
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // What xdg-open was asked to open, in order of arrival, once count starts
  // have been recorded and every child has been reaped.
  std::vector<std::string> opened(size_t count) {
    std::vector<std::string> out;
    // The result of pump_until is not checked, so once its time runs out the lines found so far
    // are returned; the " fds" tail is cut from each.
    test::pump_until([&] {
      out.clear();
      std::ifstream f(dir / "opened");
      for (std::string line; std::getline(f, line);)
        out.push_back(line.substr(0, line.find(" fds")));
      // Waiting for zero zombies also makes sure every started program has been reaped before the
      // test goes on.
      return out.size() >= count && zombie_children() == 0;
    });
    return out;
  }
  void use_keys_with(test::Node& receiver) {
    // Both engines get the same fixed keys and the receiver is listed as a peer, so sends to it
    // are accepted.
    cmd.engine->keys.write(std::make_shared<const KeySet>(test::fixed_keys()));
    receiver.engine().keys.write(std::make_shared<const KeySet>(test::fixed_keys()));
    cmd.engine->settings.lock()->peers.push_back(receiver.as_peer());
  }

  test::TempDir dir;
  test::CommandDriver cmd;
  std::string old_path_;
};

TEST_F(SendCommands, SendFilesAnswersWithTheCountOrOneSentence) {
  test::Node receiver("Laptop", test::kPairKey, uuid_v4_text());
  receiver.listen();
  use_keys_with(receiver);
  fs::path a = dir / "a.txt", b = dir / "b b.txt", gone = dir / "gone.txt";
  test::write_file(a, "first");
  test::write_file(b, "second");
  auto send = [&](const std::string& peer, std::vector<std::string> paths) {
    return show(cmd.call("send_files", Json{{"peer", peer}, {"paths", paths}}));
  };

  // The answer counts the files sent.
  EXPECT_EQ(send(receiver.id(), {a.string(), b.string()}), "ok 2");
  EXPECT_EQ(test::read_file(receiver.downloads() / "b b.txt"), "second");
  EXPECT_EQ(send(receiver.id(), {}), "ok 0");
  // The missing path fails alone while the others still go, and the answer gives the count, the
  // path and the reason.
  EXPECT_EQ(send(receiver.id(), {a.string(), gone.string(), b.string()}),
            "error 1 of 3 not sent. " + gone.string() + ": file not found");
  // An id that is not among the peers fails every path with one sentence.
  EXPECT_EQ(send("33333333-3333-4333-8333-333333333333", {a.string(), b.string()}),
            "error 2 of 2 not sent. That device is no longer paired");
  // Four files were received: a and b from the first call, and a and b again from the call with
  // the missing file.
  EXPECT_TRUE(test::wait_history(receiver, "received", 4));

  // Bad arguments fail at parsing, and each error names the field and the command.
  for (auto& [body, text] : std::vector<std::pair<Json, std::string>>{
           {Json{{"paths", Json::array()}},
            "`peer` for command `send_files`: command send_files missing required key peer"},
           {Json{{"peer", receiver.id()}, {"paths", a.string()}},
            "`paths` for command `send_files`: invalid type: string \"" + a.string() +
                "\", expected a sequence"},
           {Json{{"peer", nullptr}, {"paths", Json::array()}},
            "`peer` for command `send_files`: invalid type: null, expected a string"},
       })
    EXPECT_EQ(show(cmd.call("send_files", body)), "error invalid args " + text);
}

TEST_F(SendCommands, SendClipWithNobodyOnline) {
  // The peer is listed but has no presence, so it is not online.
  cmd.engine->settings.lock()->peers.push_back(
      Peer{"11111111-1111-4111-8111-111111111111", "Laptop", "linux", "10.0.0.2", 47821});
  // A missing peer and a null peer give the same answer: with no device online, an error sentence.
  for (Json body : {Json::object(), Json{{"peer", nullptr}}})
    EXPECT_EQ(show(cmd.call("send_clip", body)), "error No devices online.") << body.dump();
  EXPECT_EQ(show(cmd.call("send_clip", Json{{"peer", 3}})),
            "error invalid args `peer` for command `send_clip`: invalid type: integer `3`, "
            "expected a string");
}

TEST_F(SendCommands, RevealOpensOnlyWhatTheHistoryNames) {
  fs::path folder = dir / "dl", file = folder / "photo.png", sub = folder / "album";
  fs::create_directories(sub);
  test::write_file(file, "png");
  test::write_file(folder / "deleted.txt", "x");
  append_history(*cmd.engine, "received", "photo.png from Laptop", file.string());
  append_history(*cmd.engine, "received", "album from Laptop", sub.string());
  append_history(*cmd.engine, "received", "deleted.txt", (folder / "deleted.txt").string());
  append_history(*cmd.engine, "info", "Paired with Laptop");
  fs::remove(folder / "deleted.txt");

  // Not named by the history, named but gone, or not quite the same bytes:
  // nothing starts.
  for (std::string path : {std::string("/etc"), folder.string(), (folder / "deleted.txt").string(),
                           file.string() + "/", file.string() + " ", std::string()})
    EXPECT_EQ(show(cmd.call("reveal", Json{{"path", path}})), "ok null") << path;
  // For a file named in the history, xdg-open is given the folder holding it; for a folder, the
  // folder itself.
  EXPECT_EQ(show(cmd.call("reveal", Json{{"path", file.string()}})), "ok null");
  EXPECT_EQ(show(cmd.call("reveal", Json{{"path", sub.string()}})), "ok null");
  // The two starts may arrive in either order, so they are sorted before the comparison.
  auto seen = opened(2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1|" + folder.string(), "1|" + sub.string()}));

  // After clear_history nothing is named any more.
  EXPECT_EQ(show(cmd.call("clear_history")), "ok null");
  // After the clear, this reveal starts nothing; the privacy page that follows becomes the third
  // record, which shows nothing came between.
  EXPECT_EQ(show(cmd.call("reveal", Json{{"path", file.string()}})), "ok null");
  EXPECT_EQ(show(cmd.call("open_page", Json{{"page", "privacy"}})), "ok null");
  seen = opened(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], "1|https://bramblet.example/privacy");
}

TEST_F(SendCommands, OpenDownloadsRecreatesTheFolder) {
  // The folder does not exist yet.
  fs::path downloads = dir / "home/Downloads/Bramblet";
  cmd.engine->settings.lock()->download_folder = downloads.string();
  EXPECT_EQ(show(cmd.call("open_downloads", Json{{"ignored", true}})), "ok null");
  // open_downloads creates the folder, parents included, before opening it.
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_EQ(opened(1), (std::vector<std::string>{"1|" + downloads.string()}));

  // A folder that cannot be made is not opened.
  test::write_file(dir / "plain", "x");
  // The parent "plain" is a file, so the folder cannot be made.
  cmd.engine->settings.lock()->download_folder = (dir / "plain/Downloads").string();
  EXPECT_EQ(show(cmd.call("open_downloads")), "ok null");
  // The privacy page serves as a marker: had the download folder been opened, it would be the
  // second record instead.
  EXPECT_EQ(show(cmd.call("open_page", Json{{"page", "privacy"}})), "ok null");
  EXPECT_EQ(opened(2).back(), "1|https://bramblet.example/privacy");
}

TEST_F(SendCommands, OpenPageOpensOnlyThePrivacyPage) {
  // Only the exact text "privacy" opens the page; other names, a different case, a trailing space
  // and empty text do nothing and still answer ok.
  for (const char* page : {"terms", "Privacy", "privacy ", ""})
    EXPECT_EQ(show(cmd.call("open_page", Json{{"page", page}})), "ok null");
  EXPECT_EQ(show(cmd.call("open_page", Json{{"page", "privacy"}})), "ok null");
  EXPECT_EQ(opened(1), (std::vector<std::string>{"1|https://bramblet.example/privacy"}));
  // A missing page key fails at argument parsing.
  EXPECT_EQ(show(cmd.call("open_page")),
            "error invalid args `page` for command `open_page`: command open_page missing "
            "required key page");
}

TEST_F(SendCommands, StartedProgramsGetNoDescriptorsAndAreReaped) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int raw = open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free descriptor at or above 77 and leaves close-on-exec unset, so a
  // started child would inherit it unless the starter closes it.
  int leaked = fcntl(raw, F_DUPFD, 77);
  close(raw);
  ASSERT_EQ(leaked, 77);
  const std::string odd = "a path; with $(shell) `words` and\nlines";
  // The argument holds shell characters and a newline, and each start must pass it as one
  // argument, untouched.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(start_program("xdg-open", {odd, "-x"}));
  // Both a program that is not on PATH and a path that does not exist report failure.
  EXPECT_FALSE(start_program("bramblet-no-such-program", {}));
  EXPECT_FALSE(start_program((dir / "missing/xdg-open").string(), {}));

  std::vector<std::string> lines;
  ASSERT_TRUE(test::pump_until([&] {
    std::ifstream f(dir / "opened");
    lines.clear();
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    // The newline inside the argument splits each record in two.
    return lines.size() >= 10 && zombie_children() == 0;
  }));
  close(leaked);
  // Each start yields two lines: the first holds the argument count 2 and the text before the
  // newline.
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "2|a path; with $(shell) `words` and");
    std::string fds = lines[i + 1].substr(lines[i + 1].find(" fds") + 4);
    // Descriptor 77 must not be among the fake's open descriptors.
    EXPECT_EQ(fds.find(" 77"), std::string::npos) << fds;
    EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find(" fds")), "lines|-x");
  }
}

TEST_F(SendCommands, ClearHistoryWhileATransferRuns) {
  append_history(*cmd.engine, "info", "Paired with Laptop");
  // A device that takes the connection but never reads: the send stays
  // under way until the listener goes.
  uint16_t port = 0;
  // The listener never accepts a connection, so the send stays waiting on it.
  int listener = test::listen_loopback(&port);
  cmd.engine->keys.write(std::make_shared<const KeySet>(test::fixed_keys()));
  const std::string id = "44444444-4444-4444-8444-444444444444";
  cmd.engine->settings.lock()->peers.push_back(Peer{id, "Stuck", "linux", "127.0.0.1", port});
  fs::path big = dir / "big.bin";
  { std::ofstream f(big); }
  // 256 << 20 is 268435456 bytes, made by resizing an empty file, which is large enough that the
  // send cannot end while the other side never reads.
  fs::resize_file(big, 256u << 20);

  // send returns at once, and its answer is filled in when the send ends.
  auto answer = cmd.send("send_files", Json{{"peer", id}, {"paths", {big.string()}}});
  // A readable listener means a connection is waiting to be accepted, so the send has started.
  ASSERT_TRUE(test::pump_until([&] {  // connected
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }));
  EXPECT_EQ(show(cmd.call("clear_history")), "ok null");
  // Clearing writes an empty list to the file and empties the history in memory while the send is
  // still under way.
  EXPECT_EQ(test::read_file(cmd.engine->data_dir / "history.json"), "[]");
  EXPECT_TRUE(history_snapshot(*cmd.engine).empty());
  EXPECT_FALSE(answer->has_value());

  close(listener);  // resets the waiting connection
  // A longer wait is allowed here, since the send must first notice the reset.
  ASSERT_TRUE(test::pump_until([&] { return answer->has_value(); }, 60000));
  EXPECT_FALSE((*answer)->ok);
  // The failure starts a new history, in memory and on disk.
  auto h = history_snapshot(*cmd.engine);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].kind, "error");
  auto file = parse_history(test::read_file(cmd.engine->data_dir / "history.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 1u);
}

TEST_F(SendCommands, StagedListAndHeldClip) {
  // The staged list is filled directly, without any command.
  cmd.app->staged.lock()->push_back("/tmp/a.txt");
  EXPECT_EQ(show(cmd.call("clear_staged")), "ok null");
  EXPECT_TRUE(cmd.app->staged.lock()->empty());
  EXPECT_EQ(show(cmd.call("snapshot")).find("/tmp/a.txt"), std::string::npos);
  // Nothing held: nothing to copy, and no error.
  EXPECT_EQ(show(cmd.call("copy_held")), "ok null");
}

}  // namespace
}  // namespace bramblet
