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

}  // namespace
}  // namespace bramblet
