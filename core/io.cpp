#include "core/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "core/util/clock.h"

namespace bramblet {

Status read_exact(ByteReader& r, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = r.read_some(out + done, n - done);
    if (!got) {
      if (got.error().kind == IoKind::Interrupted) continue;
      return got.error();
    }
    if (*got == 0) return eof_error();
    done += *got;
  }
  return {};
}

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close(2) must not be retried on EINTR under Linux: the descriptor is
    // already gone and may have been reused by another thread.
    ::close(fd_);
  }
  fd_ = fd;
}

Result<size_t> FdReader::read_some(uint8_t* out, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return os_error(errno);
  }
}

void FdReader::cancel() {
  // Not a socket: the call fails and a file read ends by itself.
  (void)::shutdown(fd_, SHUT_RD);
}

void FdWriter::cancel() {
  if (socket_) (void)::shutdown(fd_, SHUT_RDWR);
}

namespace {

// The socket's write time-out (SO_SNDTIMEO), as one deadline from now;
// nullopt when it has none.
std::optional<MonoTime> write_deadline(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return std::nullopt;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return std::nullopt;
  return mono_now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Waits until the socket takes more bytes or the deadline passes; past it the
// write fails as an expired socket time-out does.
Status wait_writable(int fd, MonoTime deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - mono_now());
    if (left.count() <= 0) return os_error(EAGAIN);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    // Errors and a closed peer show in the next send.
    if (r > 0) return {};
    if (r == 0) return os_error(EAGAIN);
    if (errno != EINTR) return os_error(errno);
  }
}

// Writes every byte of the pieces; sockets with MSG_NOSIGNAL. A socket's
// write time-out bounds the whole write, not each system call: a call that
// times out after the kernel took a few bytes returns a short count, and a
// peer that stopped reading (or whose link went down) would otherwise hold
// the writer one more time-out for every few bytes it lets through.
Status write_all_of(int fd, bool is_socket, iovec* iov, size_t count) {
  std::optional<MonoTime> deadline;
  if (is_socket) deadline = write_deadline(fd);
  while (count > 0) {
    ssize_t put;
    if (is_socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      put = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    } else {
      put = ::writev(fd, iov, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (Status s = wait_writable(fd, *deadline); !s) return s;
        continue;
      }
      return os_error(errno);
    }
    if (put == 0) return io_error(IoKind::Other, "failed to write whole buffer");
    size_t left = static_cast<size_t>(put);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

Status FdWriter::write_all(const uint8_t* data, size_t n) {
  iovec piece{const_cast<uint8_t*>(data), n};
  return write_all_of(fd_, socket_, &piece, n > 0 ? 1 : 0);
}

Result<size_t> MemReader::read_some(uint8_t* out, size_t n) {
  size_t take = std::min(n, n_ - pos_);
  if (take > 0) std::memcpy(out, p_ + pos_, take);
  pos_ += take;
  return take;
}

// Zero or less means no time-out in that direction.
static timeval ms_to_timeval(int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  }
  return tv;
}

Status set_socket_timeouts(int fd, int read_ms, int write_ms) {
  timeval r = ms_to_timeval(read_ms);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return os_error(errno);
  timeval w = ms_to_timeval(write_ms);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return os_error(errno);
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  Fd guard(fd);
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a folder at all.
    if (errno == EINVAL || errno == EROFS) return {};
    return os_error(errno);
  }
  return {};
}

}  // namespace bramblet
