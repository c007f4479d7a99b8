#include "core/io.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

Status FdWriter::write_all(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t put = socket_ ? ::send(fd_, data + done, n - done, MSG_NOSIGNAL)
                          : ::write(fd_, data + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (put == 0) return io_error(IoKind::Other, "failed to write whole buffer");
    done += static_cast<size_t>(put);
  }
  return {};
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

}  // namespace bramblet
