// Incoming LAN connections: the answer byte, the history texts, the replay
// cache across restarts and the limit of 32 connections.
#include "core/incoming.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/replay_cache.h"
#include "support/test_support.h"
#include "support/transfer_pair.h"

using namespace bramblet;
using namespace bramblet::test;
namespace fs = std::filesystem;

namespace {

// Prefix of every error text written for a connection from the loopback address; each case appends
// its reason.
constexpr const char* kFrom = "Incoming transfer from 127.0.0.1 failed: ";

// What the receiver did with a connection: the answer byte, or none when it
// closed the connection without one.
std::optional<uint8_t> deliver(uint16_t port, const Bytes& stream) {
  int fd = connect_loopback(port);
  Fd guard(fd);
  // A failed write is reported as no answer, the same as a close without a byte.
  if (!FdWriter(fd, true).write_all(stream.data(), stream.size()).ok()) return std::nullopt;
  uint8_t byte = 0;
  // Blocks until a byte arrives or the receiver closes; an orderly close (0) and an error both
  // give nullopt.
  ssize_t n = recv(fd, &byte, 1, 0);
  if (n == 1) return byte;
  return std::nullopt;
}

// Whether the peer closed the connection within the time-out (without us
// sending anything).
bool closed_by_peer(int fd, int timeout_ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  // If nothing becomes readable within the time-out, the connection counts as still open. If recv
  // then returns 0 or an error it counts as closed, while a real byte does not.
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return recv(fd, &c, 1, 0) <= 0;
}

class Incoming : public ::testing::Test {
 protected:
  void SetUp() override { receiver.listen(); }
  // Its keys are taken from its own engine, so streams built with them carry the receiver's
  // signature.
  Node receiver{"Receiver", kPairKey, "00000000-0000-4000-8000-0000000000b0"};
  KeySet keys = *current_keys(receiver.engine());
};

}  // namespace

TEST(IncomingFailureText, TimeOutsReadAsAStalledSender) {
  // A would-block error from a socket time-out and IoKind::TimedOut read the same; other errors
  // keep their own text.
  EXPECT_EQ(incoming_failure_text(os_error(EAGAIN)), "The sender stopped responding");
  EXPECT_EQ(incoming_failure_text(io_error(IoKind::TimedOut, "x")),
            "The sender stopped responding");
  EXPECT_EQ(incoming_failure_text(os_error(ECONNRESET)), "Connection reset by peer (os error 104)");
  EXPECT_EQ(incoming_failure_text(eof_error()), "failed to fill whole buffer");
}

TEST_F(Incoming, AnswersAndReportsEachOutcome) {
  KeySet other = derive_keys("SOME-OTHER-KEY-777");
  Header old_clock = file_header("late.txt");
  // Sixteen minutes back, just past the 15 minutes allowed.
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
    // deliver would wait for an answer, so three bytes are written and the write side is shut
    // instead. The receiver hits the end of data early and closes without answering.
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
    // errors counts the error entries so far, so wait_history waits for this case's entry and
    // back() is that entry.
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
  // The same stream again is closed with no answer and no error entry, also after restart reloads
  // the cache from disk.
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
  // A wrong signature is answered 0x00 but does not mark the iv as used, so the same header with
  // the right key succeeds next.
  EXPECT_EQ(
      deliver(receiver.port(), make_stream(derive_keys("SOME-OTHER-KEY-777"), h, bytes_of("x"))),
      std::optional<uint8_t>(0x00));
  EXPECT_EQ(deliver(receiver.port(), make_stream(keys, h, bytes_of("x"))),
            std::optional<uint8_t>(0x01));
  EXPECT_EQ(read_file(receiver.downloads() / "retry.txt"), "x");
}

TEST(IncomingWithoutKey, ClosesWithoutReadingOrReporting) {
  // With an empty key the receiver accepts each connection but closes it at once and raises no
  // events.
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
  // Waits up to 5 s for all kMaxActiveReceives connections to be counted as active.
  for (int i = 0; i < 500 && receiver.engine().active_receives.load() < kMaxActiveReceives; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(receiver.engine().active_receives.load(), kMaxActiveReceives);

  // With the limit reached, this connection is closed without being served.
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
  // After stop_listening no receive is left running, so the counter is back to 0.
  EXPECT_EQ(receiver.engine().active_receives.load(), 0u);
}
