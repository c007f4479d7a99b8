// Incoming LAN connections: the answer byte, the history texts, the replay
// cache across restarts and the limit of 32 connections.
#include "core/transfer/incoming.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/transfer/receive.h"
#include "core/transfer/replay_cache.h"
#include "core/util/random.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"

using namespace bramblet;
using namespace bramblet::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFrom = "Incoming transfer from 127.0.0.1 failed: ";

// What the receiver did with a connection: the answer byte, or none when it
// closed the connection without one.
std::optional<uint8_t> deliver(uint16_t port, const Bytes& stream) {
  int fd = connect_loopback(port);
  Fd guard(fd);
  if (!FdWriter(fd, true).write_all(stream.data(), stream.size()).ok()) return std::nullopt;
  uint8_t byte = 0;
  ssize_t n = recv(fd, &byte, 1, 0);
  if (n == 1) return byte;
  return std::nullopt;
}

// Whether the peer closed the connection within the time-out (without us
// sending anything).
bool closed_by_peer(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

class Incoming : public ::testing::Test {
 protected:
  void SetUp() override { receiver.listen(); }
  Node receiver{"Receiver", kPairKey, "00000000-0000-4000-8000-0000000000b0"};
  KeySet keys = *current_keys(receiver.engine());
};

}  // namespace

TEST(IncomingFailureText, TimeOutsReadAsAStalledSender) {
  EXPECT_EQ(incoming_failure_text(os_error(EAGAIN)), "The sender stopped responding");
  EXPECT_EQ(incoming_failure_text(io_error(IoKind::TimedOut, "x")),
            "The sender stopped responding");
  EXPECT_EQ(incoming_failure_text(os_error(ECONNRESET)), "Connection reset by peer (os error 104)");
  EXPECT_EQ(incoming_failure_text(eof_error()), "failed to fill whole buffer");
}

TEST_F(Incoming, AnswersAndReportsEachOutcome) {
  KeySet other = derive_keys("SOME-OTHER-KEY-777");
  Header old_clock = file_header("late.txt");
  old_clock.ts = now_ms() - 16 * 60 * 1000;
  Bytes http = bytes_of("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  struct Case {
    std::string what;
    Bytes stream;
    std::optional<uint8_t> answer;
    std::string history;  // empty: none
  } cases[] = {
      {"stored", make_stream(keys, file_header("a.txt"), bytes_of("hi")), 0x01, ""},
      {"other key", make_stream(other, file_header("b.txt"), bytes_of("hi")), 0x00,
       "Rejected data with a wrong signature (different sync key?)"},
      {"not ours", http, std::nullopt, "Not a Bramblet connection"},
      {"clock", make_stream(keys, old_clock, bytes_of("hi")), std::nullopt,
       "Clock of Sender is off by more than 15 minutes"},
      {"folder", make_stream(keys, file_header("c.txt", "a/../b"), bytes_of("hi")), std::nullopt,
       "Unsafe folder name"},
      {"short", Bytes{'B', 'R', 'M'}, std::nullopt, "failed to fill whole buffer"},
  };
  size_t errors = 0;
  for (auto& c : cases) {
    if (c.what == "short") {
      // Half a magic, then the sender closes its side.
      int fd = connect_loopback(receiver.port());
      ASSERT_TRUE(FdWriter(fd, true).write_all(c.stream.data(), c.stream.size()).ok());
      shutdown(fd, SHUT_WR);
      EXPECT_TRUE(closed_by_peer(fd));
      close(fd);
    } else {
      EXPECT_EQ(deliver(receiver.port(), c.stream), c.answer) << c.what;
    }
    if (!c.history.empty()) {
      ++errors;
      ASSERT_TRUE(wait_history(receiver, "error", errors)) << c.what;
      EXPECT_EQ(history_texts(receiver, "error").back(), kFrom + c.history) << c.what;
    }
  }
  EXPECT_EQ(read_file(receiver.downloads() / "a.txt"), "hi");
  EXPECT_EQ(history_texts(receiver, "received").size(), 1u);
}

TEST_F(Incoming, ReplayIsRefusedSilentlyAlsoAfterARestart) {
  Bytes stream = make_stream(keys, file_header("once.txt"), bytes_of("once"));
  ASSERT_EQ(deliver(receiver.port(), stream), std::optional<uint8_t>(0x01));
  EXPECT_EQ(deliver(receiver.port(), stream), std::nullopt);
  receiver.restart();
  EXPECT_EQ(deliver(receiver.port(), stream), std::nullopt);

  EXPECT_TRUE(history_texts(receiver, "error").empty());
  EXPECT_EQ(history_texts(receiver, "received").size(), 1u);
  EXPECT_FALSE(fs::exists(receiver.downloads() / "once (1).txt"));
}

TEST_F(Incoming, WrongTagLeavesTheIvFreeForACorrectResend) {
  Header h = file_header("retry.txt");
  h.iv = to_hex(random_bytes16());
  h.ts = now_ms();
  EXPECT_EQ(
      deliver(receiver.port(), make_stream(derive_keys("SOME-OTHER-KEY-777"), h, bytes_of("x"))),
      std::optional<uint8_t>(0x00));
  EXPECT_EQ(deliver(receiver.port(), make_stream(keys, h, bytes_of("x"))),
            std::optional<uint8_t>(0x01));
  EXPECT_EQ(read_file(receiver.downloads() / "retry.txt"), "x");
}

TEST(IncomingWithoutKey, ClosesWithoutReadingOrReporting) {
  Node receiver{"Receiver", "", "00000000-0000-4000-8000-0000000000b0"};
  receiver.listen();
  int fd = connect_loopback(receiver.port());
  EXPECT_TRUE(closed_by_peer(fd));
  close(fd);
  receiver.stop_listening();
  EXPECT_TRUE(receiver.log().events().empty());
}

TEST_F(Incoming, ThirtyThirdConnectionIsClosedAtOnce) {
  std::vector<Fd> open;
  for (uint32_t i = 0; i < kMaxActiveReceives; ++i)
    open.emplace_back(connect_loopback(receiver.port()));
  for (int i = 0; i < 500 && receiver.engine().active_receives.load() < kMaxActiveReceives; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(receiver.engine().active_receives.load(), kMaxActiveReceives);

  int extra = connect_loopback(receiver.port());
  EXPECT_TRUE(closed_by_peer(extra));
  close(extra);
  // The 32 others are still being served: one of them still delivers.
  Bytes stream = make_stream(keys, file_header("late.txt"), bytes_of("ok"));
  ASSERT_TRUE(FdWriter(open[0].get(), true).write_all(stream.data(), stream.size()).ok());
  uint8_t answer = 0;
  EXPECT_EQ(recv(open[0].get(), &answer, 1, 0), 1);
  EXPECT_EQ(answer, 0x01);

  open.clear();
  // The silent ones each leave a short-read entry; the refused 33rd none.
  ASSERT_TRUE(wait_history(receiver, "error", kMaxActiveReceives - 1));
  receiver.stop_listening();
  EXPECT_EQ(history_texts(receiver, "error").size(), kMaxActiveReceives - 1);
  EXPECT_EQ(receiver.engine().active_receives.load(), 0u);
}

TEST_F(Incoming, HeaderTrickledByteByByteLosesItsSlot) {
  receiver.engine().receive_limits.header_time = std::chrono::milliseconds(1500);
  std::vector<Fd> trickling;
  for (uint32_t i = 0; i < kMaxActiveReceives; ++i)
    trickling.emplace_back(connect_loopback(receiver.port()));
  // A header that announces 4 KiB and arrives a byte every 200 ms: each read
  // is quick, the whole would take minutes.
  const uint8_t prefix[] = {'B', 'R', 'M', '1', 0, 0, 0x10, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t sent = 0;
  size_t open = trickling.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    open = 0;
    uint8_t byte = sent < sizeof prefix ? prefix[sent] : '{';
    for (Fd& fd : trickling) {
      if (!fd.valid()) continue;
      if (send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1 || closed_by_peer(fd.get(), 0)) {
        fd.reset();
        continue;
      }
      ++open;
    }
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(open, 0u) << "connections still holding a slot";
  for (int i = 0; i < 1000 && receiver.engine().active_receives.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Bytes stream = make_stream(keys, file_header("real.txt"), bytes_of("real"));
  EXPECT_EQ(deliver(receiver.port(), stream), std::optional<uint8_t>(0x01));
  receiver.stop_listening();
  std::vector<std::string> errors = history_texts(receiver, "error");
  EXPECT_GE(errors.size(), 1u);
  for (const std::string& e : errors)
    EXPECT_EQ(e, std::string(kFrom) + "The sender stopped responding");
}

namespace {

// The stream up to the end of its header: magic, length and the JSON, as
// someone without the key can send it.
Bytes header_prefix(const Header& h) {
  std::string json = serialize_header(h);
  Bytes out(8 + json.size());
  std::memcpy(out.data(), "BRM1\0\0", 6);
  out[6] = static_cast<uint8_t>(json.size() >> 8);
  out[7] = static_cast<uint8_t>(json.size());
  std::memcpy(out.data() + 8, json.data(), json.size());
  return out;
}

// Threads of this process whose name starts with `prefix`.
size_t threads_named(std::string_view prefix) {
  size_t n = 0;
  std::error_code ec;
  for (auto& task : fs::directory_iterator("/proc/self/task", ec))
    if (read_file(task.path() / "comm").rfind(prefix, 0) == 0) ++n;
  return n;
}

// The sizes of the temporary files in a folder.
std::vector<uintmax_t> part_sizes(const fs::path& folder) {
  std::vector<uintmax_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code sec;
    if (e.path().extension() == kPartSuffix) out.push_back(e.file_size(sec));
  }
  return out;
}

}  // namespace

TEST_F(Incoming, LargeBodiesBeforeTheirTagTakeOnlyAFewStagedReaders) {
  // Every connection announces a 100 MiB file without having the key and
  // sends 2 MiB of it. A body read in stages holds a ring of buffers and
  // three threads ("recv-..."), so only a few are; the others are read with
  // one buffer.
  const Bytes junk(2 << 20, 0x5a);
  std::vector<Fd> conns;
  for (uint32_t i = 0; i < kMaxActiveReceives; ++i) {
    Header h = file_header("big.bin");
    h.size = 100ull << 20;
    h.iv = to_hex(random_bytes16());
    h.ts = now_ms();
    Bytes out = header_prefix(h);
    out.insert(out.end(), junk.begin(), junk.end());
    conns.emplace_back(connect_loopback(receiver.port()));
    ASSERT_TRUE(FdWriter(conns.back().get(), true).write_all(out.data(), out.size()).ok());
  }
  // Each has its temporary file, with most of its 2 MiB in it.
  auto all_under_way = [&] {
    std::vector<uintmax_t> sizes = part_sizes(receiver.downloads());
    return sizes.size() == kMaxActiveReceives &&
           std::all_of(sizes.begin(), sizes.end(), [](uintmax_t n) { return n >= (1u << 20); });
  };
  for (int i = 0; i < 3000 && !all_under_way(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(all_under_way());
  EXPECT_EQ(threads_named("recv-"), 3 * kMaxStagedReads);

  // The senders go away: every receive ends, and takes its file with it.
  conns.clear();
  ASSERT_TRUE(wait_history(receiver, "error", kMaxActiveReceives));
  for (const std::string& e : history_texts(receiver, "error"))
    EXPECT_EQ(e, std::string(kFrom) + "Connection dropped");
  for (int i = 0; i < 1000 && receiver.engine().active_receives.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(part_sizes(receiver.downloads()).empty());
  EXPECT_EQ(threads_named("recv-"), 0u);

  // The places are free again: a real large file is read in stages and
  // stored whole.
  std::atomic<size_t> staged_threads{0};
  receiver.on_event([&](const EngineEvent& e) {
    if (std::holds_alternative<ev::Progress>(e))
      staged_threads = std::max(staged_threads.load(), threads_named("recv-"));
  });
  Bytes body = pattern_bytes(12 << 20);
  EXPECT_EQ(deliver(receiver.port(), make_stream(keys, file_header("real.bin"), body)),
            std::optional<uint8_t>(0x01));
  EXPECT_EQ(read_file(receiver.downloads() / "real.bin"), std::string(body.begin(), body.end()));
  EXPECT_EQ(staged_threads.load(), 3u);
}

TEST_F(Incoming, ClipsBeforeTheirTagShareOneMemoryBudget) {
  // Clips of the largest size, announced by someone without the key, all
  // sent up to the tag before any tag is sent.
  constexpr uint64_t kClip = kMaxClipSize;
  Header h;
  h.type = "clip";
  h.from = "00000000-0000-4000-8000-00000000000e";
  h.from_name = "Eve";
  h.size = kClip;
  const uint64_t base_kib = restart_peak_rss_kib();
  const Bytes junk(1 << 20, 0x5a);
  std::mutex m;
  std::condition_variable cv;
  size_t bodies_sent = 0;
  std::vector<std::optional<uint8_t>> answers(kMaxActiveReceives);
  std::vector<std::thread> senders;
  for (uint32_t i = 0; i < kMaxActiveReceives; ++i) {
    senders.emplace_back([&, i] {
      Header mine = h;
      mine.iv = to_hex(random_bytes16());
      mine.ts = now_ms();
      Bytes prefix = header_prefix(mine);
      Fd fd(connect_loopback(receiver.port()));
      FdWriter out(fd.get(), true);
      bool ok = out.write_all(prefix.data(), prefix.size()).ok();
      for (uint64_t done = 0; ok && done < kClip; done += junk.size())
        ok = out.write_all(junk.data(), junk.size()).ok();
      {
        std::unique_lock lk(m);
        ++bodies_sent;
        cv.notify_all();
        cv.wait(lk, [&] { return bodies_sent == kMaxActiveReceives; });
      }
      if (ok && out.write_all(junk.data(), 32).ok()) {
        uint8_t byte = 0;
        if (recv(fd.get(), &byte, 1, 0) == 1) answers[i] = byte;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  const uint64_t grew_mib = (peak_rss_kib() - base_kib) / 1024;
  const uint64_t budget_mib = receiver.engine().receive_limits.clip_budget >> 20;
  // ThreadSanitizer's shadow memory grows with every byte touched, so the
  // bound holds only without it.
#ifdef BRAMBLET_TEST_TSAN
  constexpr bool kShadowMemory = true;
#else
  constexpr bool kShadowMemory = false;
#endif
  if (!kShadowMemory) {
    EXPECT_LT(grew_mib, budget_mib + 64) << "peak resident set grew by " << grew_mib << " MiB";
  }

  // Those within the budget were read and refused by their tag; the others
  // were refused as busy before their body.
  size_t tag_checked = 0;
  for (auto& a : answers)
    if (a) {
      EXPECT_EQ(*a, 0x00);
      ++tag_checked;
    }
  EXPECT_EQ(tag_checked, budget_mib / (kClip >> 20));
  ASSERT_TRUE(wait_history(receiver, "error", kMaxActiveReceives));
  EXPECT_EQ(receiver.engine().clip_bytes_held.load(), 0u);

  // The budget is whole again for a paired device.
  Header clip;
  clip.type = "clip";
  clip.from = "00000000-0000-4000-8000-000000000001";
  clip.from_name = "Laptop";
  clip.mime = "text/plain";
  EXPECT_EQ(deliver(receiver.port(), make_stream(keys, clip, bytes_of("still here"))),
            std::optional<uint8_t>(0x01));
  auto clips = receiver.log().of<ev::ClipReceived>();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].data, bytes_of("still here"));
}
