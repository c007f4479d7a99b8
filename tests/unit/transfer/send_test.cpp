// Sending clips, files and folders from one engine to another over
// 127.0.0.1, and every failure the user can read.
#include "core/transfer/send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "core/transfer/receive.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"

using namespace bramblet;
using namespace bramblet::test;
namespace fs = std::filesystem;

namespace {

// Unit for the sizes below, 1048576 bytes.
constexpr uint64_t MiB = 1024 * 1024;

// Regular files only, so a kept folder shows up in the paths, not as its own entry.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Sending : public ::testing::Test {
 protected:
  // Both nodes share kPairKey, and the sender is paired with the listening receiver before each
  // case.
  void SetUp() override {
    receiver.listen();
    pair(sender, receiver.as_peer());
  }
  SendFilesResult send(const std::vector<fs::path>& paths) {
    // Sends to the receiver's id, which the sender's peer list resolves to an address.
    return send_paths_to_peer(sender.engine(), paths, receiver.id());
  }
  Node sender{"Desk", kPairKey, "00000000-0000-4000-8000-0000000000a0"};
  Node receiver{"Laptop", kPairKey, "00000000-0000-4000-8000-0000000000b0"};
  TempDir files;
};

}  // namespace

TEST_F(Sending, ClipReachesTheOtherEngine) {
  Result<size_t> n =
      send_clipboard(sender.engine(), "text/plain", bytes_of("hello"), {receiver.id()});
  ASSERT_TRUE(n.ok());
  // The count is the number of devices that took the clip.
  EXPECT_EQ(*n, 1u);
  // The receiver hands the clip over before it answers.
  auto clips = receiver.log().of<ev::ClipReceived>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].from, "Desk");
  EXPECT_EQ(clips[0].mime, "text/plain");
  EXPECT_EQ(clips[0].data, bytes_of("hello"));

  auto sent = sender.log().of<ev::Transfer>();
  auto got = receiver.log().of<ev::Transfer>();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  // Both sides log the same kind, transport and size, and only the direction differs.
  for (auto& [t, direction] : {std::pair{sent[0], "send"}, std::pair{got[0], "receive"}}) {
    EXPECT_EQ(t.kind, "clipboard_text");
    EXPECT_EQ(t.direction, direction);
    EXPECT_EQ(t.transport, "lan");
    EXPECT_EQ(t.size, 5u);
    EXPECT_TRUE(t.ok);
  }
  // A clip leaves no history on the sender.
  EXPECT_TRUE(sender.log().of<ev::History>().empty());
}

TEST_F(Sending, ClipToSeveralDevicesCountsThoseThatTookIt) {
  // Paired, but at a port nothing listens on.
  pair(sender,
       Peer{"00000000-0000-4000-8000-0000000000c0", "Gone", "linux", "127.0.0.1", closed_port()});
  Result<size_t> n =
      send_clipboard(sender.engine(), "image/png", bytes_of("\x89PNG"),
                     {"00000000-0000-4000-8000-0000000000c0", "not-paired", receiver.id()});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  // Only the unreachable device is reported; the unpaired id adds no error entry.
  EXPECT_EQ(history_texts(sender, "error"),
            std::vector<std::string>{"Clipboard to Gone failed: Gone did not answer at 127.0.0.1 "
                                     "(offline or blocked by a firewall)"});
  EXPECT_EQ(receiver.log().of<ev::ClipReceived>().at(0).mime, "image/png");
}

TEST_F(Sending, ClipLimitsAndMissingKey) {
  Bytes limit(kMaxClipSize);
  // Exactly kMaxClipSize is accepted; with no targets the count is 0.
  Result<size_t> at_limit = send_clipboard(sender.engine(), "text/plain", limit, {});
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(*at_limit, 0u);
  limit.push_back(0);
  Result<size_t> over = send_clipboard(sender.engine(), "text/plain", limit, {receiver.id()});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, "The clipboard is larger than 50 MB");
  // The oversized clip is refused before any connection is made.
  EXPECT_TRUE(receiver.log().events().empty());

  Node keyless{"Keyless", "", "00000000-0000-4000-8000-0000000000d0"};
  Result<size_t> none = send_clipboard(keyless.engine(), "text/plain", bytes_of("x"), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "No sync key is set");
  // The fields are the first error, the number sent and the number failed, so both paths count as
  // failed.
  EXPECT_EQ(send_paths_to_peer(keyless.engine(), {"a", "b"}, receiver.id()),
            (SendFilesResult{"No sync key is set", 0, 2}));
}

TEST_F(Sending, FileTravelsWithProgressHistoryAndEventsOnBothSides) {
  Bytes body = pattern_bytes(10 * MiB);
  fs::path path = files / "big.bin";
  write_file(path, std::string(body.begin(), body.end()));

  EXPECT_EQ(send({path}), (SendFilesResult{std::nullopt, 1, 0}));
  EXPECT_EQ(read_file(receiver.downloads() / "big.bin"), std::string(body.begin(), body.end()));

  std::vector<std::tuple<uint64_t, uint64_t, bool>> progress;
  for (auto& p : sender.log().of<ev::Progress>()) {
    EXPECT_EQ(p.label, "Sending big.bin to Laptop");
    progress.emplace_back(p.done, p.total, p.finished);
  }
  // The sender opens with a report at 0 and ends with its finished one at the full size, with no
  // unfinished report at 10 MiB.
  EXPECT_EQ(progress,
            (std::vector<std::tuple<uint64_t, uint64_t, bool>>{{0, 10 * MiB, false},
                                                               {4 * MiB, 10 * MiB, false},
                                                               {8 * MiB, 10 * MiB, false},
                                                               {10 * MiB, 10 * MiB, true}}));
  auto history = sender.log().of<ev::History>();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].entry.kind, "sent");
  EXPECT_EQ(history[0].entry.text, "Sent big.bin (10.0 MB) to Laptop");
  // The sender's history points at the source file.
  EXPECT_EQ(history[0].entry.path, path.string());

  EXPECT_EQ(history_texts(receiver, "received"),
            std::vector<std::string>{"Received big.bin (10.0 MB) from Desk"});
  for (Node* n : {&sender, &receiver}) {
    auto t = n->log().of<ev::Transfer>();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].kind, "file");
    EXPECT_EQ(t[0].size, 10 * MiB);
    EXPECT_TRUE(t[0].ok);
  }
}

TEST_F(Sending, FoldersArriveFlatExceptOnWindows) {
  write_file(files / "Photos" / "2024" / "a.jpg", "A");
  write_file(files / "Photos" / "b.txt", "B");
  struct Case {
    std::string platform;
    std::vector<std::string> stored;
    std::vector<std::string> sent_texts;
  } cases[] = {
      {"linux",
       {"Photos - 2024 - a.jpg", "Photos - b.txt"},
       {"Sent Photos - 2024 - a.jpg (1 B) to Laptop", "Sent Photos - b.txt (1 B) to Laptop"}},
      {"windows",
       {"Photos/2024/a.jpg", "Photos/b.txt"},
       {"Sent Photos/2024/a.jpg (1 B) to Laptop", "Sent Photos/b.txt (1 B) to Laptop"}},
  };
  for (auto& c : cases) {
    fs::remove_all(receiver.downloads());
    // The only peer is the receiver, announced as this case's platform.
    sender.engine().settings.lock()->peers = {receiver.as_peer(c.platform)};
    // Earlier rounds' entries are skipped when comparing.
    size_t before = history_texts(sender, "sent").size();
    // A relative path with a "." part names the folder the same way.
    fs::path cwd = fs::current_path();
    fs::current_path(files.path());
    SendFilesResult r = send({"./Photos/."});
    // The old directory is restored before any check.
    fs::current_path(cwd);
    EXPECT_EQ(r, (SendFilesResult{std::nullopt, 2, 0})) << c.platform;
    EXPECT_EQ(files_below(receiver.downloads()), c.stored) << c.platform;
    auto texts = history_texts(sender, "sent");
    std::vector<std::string> mine(texts.begin() + before, texts.end());
    // Sorted, since the order the folder is walked in is not fixed.
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, c.sent_texts) << c.platform;
  }
  // The Windows round ran last and left the nested folders.
  EXPECT_EQ(read_file(receiver.downloads() / "Photos" / "2024" / "a.jpg"), "A");
}

TEST_F(Sending, WalkFailuresAreReportedAndTheRestIsSent) {
  fs::create_directories(files / "Empty" / "Inner");
  write_file(files / "ok.txt", "fine");
  fs::path missing = files / "missing.txt";
  // A missing path, a root and a folder holding only an empty folder fail, and the file after them
  // is still sent.
  SendFilesResult r = send({missing, "/", files / "Empty", files / "ok.txt"});
  // Only the first failure is returned, but each one is counted and gets its own history entry.
  EXPECT_EQ(r, (SendFilesResult{missing.string() + ": file not found", 1, 3}));
  EXPECT_EQ(history_texts(sender, "error"),
            (std::vector<std::string>{
                "Sending " + missing.string() + " to Laptop failed: file not found",
                "Sending / to Laptop failed: choose a folder, not a whole drive",
                "Sending " + (files / "Empty").string() + " to Laptop failed: the folder is empty",
            }));
  EXPECT_EQ(read_file(receiver.downloads() / "ok.txt"), "fine");

  // An empty list sends nothing and is no error.
  EXPECT_EQ(send({}), (SendFilesResult{std::nullopt, 0, 0}));
  EXPECT_EQ(send_paths_to_peer(sender.engine(), {files / "ok.txt"}, "not-paired"),
            (SendFilesResult{"That device is no longer paired", 0, 1}));
}

TEST_F(Sending, EveryFailureTextOfASend) {
  write_file(files / "f.txt", "data");
  fs::path f = files / "f.txt";
  auto first_error_with = [&](Peer peer) {
    sender.engine().settings.lock()->peers = {peer};
    // Each call leaves only this peer paired and shows a success as "(sent)".
    return send({f}).first_error.value_or("(sent)");
  };
  Peer base = receiver.as_peer();

  Peer no_ip = base;
  no_ip.ip = "";
  EXPECT_EQ(first_error_with(no_ip), "f.txt: Laptop has no address yet");

  Peer closed = base;
  closed.port = closed_port();
  EXPECT_EQ(first_error_with(closed),
            "f.txt: Laptop did not answer at 127.0.0.1 (offline or blocked by a firewall)");

  // It listens with the receiver's id under another key, so the sender connects to it and is
  // turned away.
  Node stranger{"Stranger", "SOME-OTHER-KEY-777", receiver.id()};
  stranger.listen();
  EXPECT_EQ(first_error_with(stranger.as_peer()),
            "f.txt: Stranger rejected the transfer (different sync key or clock?)");
  // The receiving side records its error on its own time, so the entry is waited for.
  ASSERT_TRUE(wait_history(stranger, "error", 1));
  EXPECT_EQ(history_texts(stranger, "error")[0],
            "Incoming transfer from 127.0.0.1 failed: Rejected data with a wrong signature "
            "(different sync key?)");

  // A receiver that resets the connection while the body is on its way.
  uint16_t port = 0;
  // Waits for the first 64 bytes, then closes with a zero linger, which resets the connection
  // instead of closing it in order.
  int listener = listen_loopback(&port);
  std::thread resetter([listener] {
    int c = accept(listener, nullptr, nullptr);
    char head[64];
    (void)!recv(c, head, sizeof head, MSG_WAITALL);  // the stream has begun
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c);
  });
  // Large enough that the send is still under way when the reset arrives.
  write_file(files / "big.bin", std::string(16 * MiB, 'x'));
  Peer reset = base;
  reset.port = port;
  sender.engine().settings.lock()->peers = {reset};
  EXPECT_EQ(send({files / "big.bin"}).first_error, "big.bin: Laptop stopped responding");
  resetter.join();
  close(listener);

  // A file that grows after its size was taken.
  sender.engine().settings.lock()->peers = {base};
  sender.on_event([&](const EngineEvent& e) {
    auto* p = std::get_if<ev::Progress>(&e);
    // The report at 0 comes after the size was taken and before the body is read, so the file ends
    // up longer than announced.
    if (p && p->done == 0 && !p->finished) std::ofstream(f, std::ios::app) << "more";
  });
  EXPECT_EQ(send({f}).first_error, "f.txt: File changed while it was being sent");
  // The handler is removed so later sends are not changed.
  sender.on_event(nullptr);

  // A header too long for the stream fails before a byte is sent.
  Header h = new_header(sender.engine(), "file");
  h.name = std::string(70000, 'n');
  MemReader src(nullptr, 0);
  // send_item is called directly with an empty source and a 70000-byte name.
  SendOutcome out =
      send_item(sender.engine(), *current_keys(sender.engine()), base, h, src, 0, [](uint64_t) {});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "File name is too long");
  // Even this early failure logs a failed Transfer.
  EXPECT_EQ(sender.log().of<ev::Transfer>().back().ok, false);
}
