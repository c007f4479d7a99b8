#include "core/io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

void FdReader::cancel() {
  // Not a socket: the call fails and a file read ends by itself.
  (void)::shutdown(fd_, SHUT_RD);
}

void FdWriter::cancel() {
  if (socket_) (void)::shutdown(fd_, SHUT_RDWR);
}

namespace {

// Writes every byte of the pieces; sockets with MSG_NOSIGNAL.
Status write_all_of(int fd, bool is_socket, iovec* iov, size_t count) {
  while (count > 0) {
    ssize_t put;
    if (is_socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      put = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      put = ::writev(fd, iov, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
    }
    if (put < 0) {
      if (errno == EINTR) continue;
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

Result<uint8_t*> ByteWriter::lend_buffer(size_t) {
  return static_cast<uint8_t*>(nullptr);
}

Status ByteWriter::write_lent(size_t) {
  return io_error(IoKind::Other, "no buffer was lent");
}

namespace {

constexpr size_t kWriterStack = 128 * 1024;

}  // namespace

PipelinedWriter::PipelinedWriter(int fd, bool is_socket, const std::string& thread_name,
                                 size_t buffer_size, size_t buffers)
    : fd_(fd), socket_(is_socket), buffer_size_(buffer_size) {
  if (buffer_size == 0 || buffers == 0) return;
  batch_ = std::max<size_t>(1, buffers / 2);
  for (size_t i = 0; i < buffers; ++i)
    bufs_.push_back(std::make_unique_for_overwrite<uint8_t[]>(buffer_size));
  lens_.assign(buffers, 0);
  if (auto t = JoinableThread::start(thread_name, kWriterStack, [this] { writer_loop(); }))
    writer_.emplace(std::move(*t));
  else
    bufs_.clear();  // no thread to be had: plain writes, and no memory kept
}

PipelinedWriter::~PipelinedWriter() {
  if (!writer_) return;
  bool in_flight;
  {
    std::lock_guard lk(m_);
    stop_ = true;
    in_flight = sending_;
  }
  work_cv_.notify_one();
  // The stream was abandoned halfway: the connection is of no further use,
  // and a peer that stopped reading must not hold this thread for the
  // socket's whole time-out.
  if (in_flight && socket_) ::shutdown(fd_, SHUT_RDWR);
  writer_->join();
}

Result<uint8_t*> PipelinedWriter::lend_buffer(size_t size) {
  if (!writer_ || size > buffer_size_) return static_cast<uint8_t*>(nullptr);
  std::unique_lock lk(m_);
  if (queued_ == bufs_.size() && !error_) {
    caller_waiting_ = true;
    done_cv_.wait(lk, [&] { return queued_ < bufs_.size() || error_; });
    caller_waiting_ = false;
  }
  if (error_) return *error_;
  return bufs_[fill_].get();
}

Status PipelinedWriter::write_lent(size_t n) {
  if (!writer_ || n > buffer_size_) return ByteWriter::write_lent(n);
  bool wake;
  {
    std::lock_guard lk(m_);
    if (error_) return *error_;
    // lend_buffer waited for this buffer to be free; nothing else fills it.
    lens_[fill_] = n;
    queued_ += 1;
    wake = thread_idle_ && queued_ >= batch_;
  }
  if (wake) work_cv_.notify_one();
  fill_ = (fill_ + 1) % bufs_.size();
  return {};
}

Status PipelinedWriter::write_all(const uint8_t* data, size_t n) {
  if (!writer_) return FdWriter(fd_, socket_).write_all(data, n);
  while (n > 0) {
    Result<uint8_t*> buf = lend_buffer(buffer_size_);
    if (!buf) return buf.error();
    size_t k = std::min(n, buffer_size_);
    std::memcpy(*buf, data, k);
    if (Status s = write_lent(k); !s) return s;
    data += k;
    n -= k;
  }
  return {};
}

Status PipelinedWriter::flush() {
  if (!writer_) return {};
  std::unique_lock lk(m_);
  if (queued_ > 0 && !error_) {
    draining_ = true;
    if (thread_idle_) work_cv_.notify_one();
    caller_waiting_ = true;
    done_cv_.wait(lk, [&] { return queued_ == 0 || error_; });
    caller_waiting_ = false;
    draining_ = false;
  }
  if (error_) return *error_;
  return {};
}

void PipelinedWriter::writer_loop() {
  std::vector<iovec> iov(bufs_.size());
  std::unique_lock lk(m_);
  for (;;) {
    thread_idle_ = true;
    work_cv_.wait(lk, [&] { return stop_ || queued_ >= batch_ || (queued_ > 0 && draining_); });
    thread_idle_ = false;
    if (stop_) return;
    // Everything handed over so far leaves in one call, in order.
    size_t count = queued_;
    for (size_t i = 0; i < count; ++i) {
      size_t k = (head_ + i) % bufs_.size();
      iov[i] = iovec{bufs_[k].get(), lens_[k]};
    }
    sending_ = true;
    lk.unlock();
    std::optional<IoError> failed;
    try {
      if (Status s = write_all_of(fd_, socket_, iov.data(), count); !s) failed = s.error();
    } catch (...) {
      // Only making the error text can throw; the stream must end all the
      // same. A text this short needs no allocation.
      failed.emplace();
      failed->text = "out of memory";
    }
    lk.lock();
    sending_ = false;
    if (!failed) {
      head_ = (head_ + count) % bufs_.size();
      queued_ -= count;
    } else {
      // Nothing after a failed piece may be sent: the peer would see a gap.
      error_ = std::move(failed);
      queued_ = 0;
    }
    if (caller_waiting_) done_cv_.notify_one();
    if (error_) return;
  }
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
