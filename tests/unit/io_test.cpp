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

// Reads whatever is there, at most `chunk` bytes every `pause`, until the
// connection ends: a peer that keeps reading, but slowly.
class SlowReader {
 public:
  SlowReader(int fd, size_t chunk, std::chrono::milliseconds pause)
      : thread_([this, fd, chunk, pause] {
          Bytes buf(chunk);
          for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return;
            got_ += static_cast<size_t>(n);
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~SlowReader() { finish(); }
  // Waits for the end of the connection; the bytes read.
  size_t finish() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  size_t got_ = 0;
  std::thread thread_;
};

// The write time-out is one deadline per write, however many bytes the peer
// takes on the way: a write that a slow reader cannot take in time fails,
// while the same reader keeps up with a stream written in pieces, longer in
// all than the time-out.
TEST(Io, WriteTimeOutIsADeadlineForEachWrite) {
  using namespace std::chrono;
  constexpr auto kTimeOut = 1000ms;
  // About 2.5 MiB/s: a 128 KiB piece takes some 50 ms, 8 MiB some 3 s.
  constexpr size_t kChunk = 64 * 1024;
  constexpr auto kPause = 25ms;
  const Bytes big(8 << 20, 0x42);
  {
    SocketPair sp;
    ASSERT_TRUE(set_socket_timeouts(sp.a.get(), 0, static_cast<int>(kTimeOut.count())).ok());
    SlowReader reader(sp.b.get(), kChunk, kPause);
    auto start = steady_clock::now();
    Status st = FdWriter(sp.a.get(), true).write_all(big.data(), big.size());
    auto took = steady_clock::now() - start;
    sp.a.reset();
    ASSERT_FALSE(st.ok()) << "the whole write went through";
    EXPECT_EQ(st.error().kind, IoKind::WouldBlock);
    EXPECT_EQ(st.error().os_code, EAGAIN);
    EXPECT_GE(took, kTimeOut - 50ms);
    EXPECT_LT(reader.finish(), big.size());
  }
  {
    SocketPair sp;
    ASSERT_TRUE(set_socket_timeouts(sp.a.get(), 0, static_cast<int>(kTimeOut.count())).ok());
    SlowReader reader(sp.b.get(), kChunk, kPause);
    constexpr size_t kPiece = 128 * 1024;
    const size_t total = big.size() / 2;
    FdWriter w(sp.a.get(), true);
    auto start = steady_clock::now();
    for (size_t off = 0; off < total; off += kPiece)
      ASSERT_TRUE(w.write_all(big.data() + off, kPiece).ok()) << "piece at " << off;
    EXPECT_GT(steady_clock::now() - start, kTimeOut) << "the reader was not slow";
    sp.a.reset();
    EXPECT_EQ(reader.finish(), total);
  }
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

}  // namespace
}  // namespace bramblet
