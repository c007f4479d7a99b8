// Descriptor readers and writers: exact reads, socket writes to a closed
// peer, time-outs and descriptor ownership.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/io.h"
#include "support/test_support.h"

namespace bramblet {
namespace {

struct SocketPair {
  Fd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

TEST(Io, SocketRoundTripLargerThanTheSocketBuffer) {
  SocketPair sp;
  Bytes data(4 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 253);
  std::thread writer([&] {
    FdWriter w(sp.a.get(), true);
    EXPECT_TRUE(w.write_all(data.data(), data.size()).ok());
  });
  Bytes got(data.size());
  FdReader r(sp.b.get());
  ASSERT_TRUE(read_exact(r, got.data(), got.size()).ok());
  writer.join();
  EXPECT_EQ(got, data);
}

TEST(Io, ExactReadPastTheEndIsAShortReadError) {
  SocketPair sp;
  FdWriter w(sp.a.get(), true);
  ASSERT_TRUE(w.write_all(reinterpret_cast<const uint8_t*>("abc"), 3).ok());
  sp.a.reset();
  uint8_t buf[4];
  FdReader r(sp.b.get());
  Status st = read_exact(r, buf, 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(st.error().text, "failed to fill whole buffer");
}

// SIGPIPE keeps its default action in this process: without MSG_NOSIGNAL
// the write would end the test program.
TEST(Io, WritingToAClosedPeerIsAnErrorNotASignal) {
  SocketPair sp;
  sp.b.reset();
  FdWriter w(sp.a.get(), true);
  uint8_t byte = 1;
  Status st = w.write_all(&byte, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().os_code, EPIPE);
  EXPECT_EQ(st.error().text, std::string(strerror(EPIPE)) + " (os error 32)");
}

TEST(Io, ReadTimeOutReportsWouldBlock) {
  SocketPair sp;
  ASSERT_TRUE(set_socket_timeouts(sp.b.get(), 30, 30).ok());
  uint8_t byte;
  FdReader r(sp.b.get());
  auto got = r.read_some(&byte, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, IoKind::WouldBlock);
  EXPECT_EQ(got.error().os_code, EAGAIN);
}

TEST(Io, FdClosesWhatItOwns) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    Fd r(fds[0]);
    Fd w(fds[1]);
    Fd moved(std::move(w));
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(moved.get(), fds[1]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

// Pieces handed over in place and copied ones leave in the order given,
// through every buffer of the ring more than once, to a socket and to a file.
TEST(PipelinedWriter, KeepsTheOrderOfLentAndCopiedPieces) {
  constexpr size_t kBuf = 1000;
  Bytes want;
  auto write_stream = [&](ByteWriter& w) {
    want.clear();
    auto copy = [&](size_t n) {
      Bytes piece(n);
      for (size_t i = 0; i < n; ++i) piece[i] = static_cast<uint8_t>(want.size() + i);
      want.insert(want.end(), piece.begin(), piece.end());
      ASSERT_TRUE(w.write_all(piece.data(), n).ok());
    };
    copy(10);
    for (size_t n : {kBuf, size_t{1}, size_t{999}, kBuf, size_t{500}, kBuf, kBuf, size_t{7}}) {
      Result<uint8_t*> buf = w.lend_buffer(kBuf);
      ASSERT_TRUE(buf.ok());
      ASSERT_NE(*buf, nullptr);
      for (size_t i = 0; i < n; ++i) (*buf)[i] = static_cast<uint8_t>(want.size() + i * 7);
      want.insert(want.end(), *buf, *buf + n);
      ASSERT_TRUE(w.write_lent(n).ok());
    }
    copy(2500);  // more than one buffer
    ASSERT_TRUE(w.flush().ok());
    copy(3);  // writes after a flush go on in order
    ASSERT_TRUE(w.flush().ok());
  };

  SocketPair sp;
  Bytes got;
  std::thread reader([&] {
    uint8_t chunk[4096];
    FdReader r(sp.b.get());
    for (;;) {
      auto n = r.read_some(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) return;
      got.insert(got.end(), chunk, chunk + *n);
    }
  });
  {
    PipelinedWriter w(sp.a.get(), true, "test-write", kBuf);
    write_stream(w);
  }
  ::shutdown(sp.a.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(got, want);

  test::TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Fd file(fd);
  {
    PipelinedWriter w(fd, false, "test-write", kBuf);
    write_stream(w);
  }
  std::string on_disk = test::read_file(dir / "out");
  EXPECT_EQ(Bytes(on_disk.begin(), on_disk.end()), want);
}

// A peer that is gone, or that stops reading past the socket's time-out:
// the first failed send reaches the caller and every later call repeats it.
TEST(PipelinedWriter, FirstFailedSendEndsTheStream) {
  struct Case {
    const char* what;
    bool close_peer;
    int error;
  };
  for (const Case& c : {Case{"closed peer", true, EPIPE}, Case{"stalled peer", false, EAGAIN}}) {
    SCOPED_TRACE(c.what);
    SocketPair sp;
    ASSERT_TRUE(set_socket_timeouts(sp.a.get(), 50, 50).ok());
    if (c.close_peer) sp.b.reset();
    PipelinedWriter w(sp.a.get(), true, "test-write", 65536);
    Bytes piece(65536, 0x5a);
    Status st;
    for (int i = 0; i < 1000 && st.ok(); ++i) st = w.write_all(piece.data(), piece.size());
    if (st.ok()) st = w.flush();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().os_code, c.error);
    Status again = w.flush();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code, c.error);
    Result<uint8_t*> lent = w.lend_buffer(1);
    ASSERT_FALSE(lent.ok());
    EXPECT_EQ(lent.error().os_code, c.error);
  }
}

// A stream given up halfway (say, the file changed) while a send is stuck on
// a peer that reads nothing, with no time-out: ending the writer must not
// wait for that send.
TEST(PipelinedWriter, AbandonedStreamDoesNotWaitForAStalledPeer) {
  SocketPair sp;
  auto w = std::make_unique<PipelinedWriter>(sp.a.get(), true, "test-write", 262144);
  Bytes piece(262144, 0x11);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->write_all(piece.data(), piece.size()).ok());
  // Wait until the peer's side holds bytes: the send has begun, and the
  // socket buffers are far smaller than what it was given.
  int queued = 0;
  for (int i = 0; i < 5000 && queued == 0; ++i) {
    ASSERT_EQ(::ioctl(sp.b.get(), FIONREAD, &queued), 0);
    if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(queued, 0);
  auto ended = std::async(std::launch::async, [&] { w.reset(); });
  if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ::shutdown(sp.b.get(), SHUT_RDWR);  // free the stuck thread, then fail
    ended.wait();
    FAIL() << "the writer waited for a peer that reads nothing";
  }
}

}  // namespace
}  // namespace bramblet
