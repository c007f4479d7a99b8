// Byte readers and writers used by the stream format, and descriptor helpers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util.h"

namespace bramblet {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // One read call: up to n bytes, 0 at the end. Interrupted calls are repeated.
  virtual Result<size_t> read_some(uint8_t* out, size_t n) = 0;
  // Called from another thread when the stream is given up: a read blocked
  // on a peer should end soon. Nothing to do for most readers.
  virtual void cancel() {}
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write_all(const uint8_t* data, size_t n) = 0;
  virtual Status flush() { return {}; }
  // As ByteReader::cancel, for a blocked write.
  virtual void cancel() {}

  // Writers that write from a second thread lend out their own buffers, so a
  // filled piece changes hands without a copy: fill the buffer lend_buffer
  // gives, hand its first n bytes over with write_lent, and touch it no more.
  // A null buffer means this writer lends none of that size: use write_all.
  // Asking again before write_lent gives the same buffer.
  virtual Result<uint8_t*> lend_buffer(size_t size);
  virtual Status write_lent(size_t n);
};

// Exactly n bytes; a short source gives eof_error() ("failed to fill whole buffer").
Status read_exact(ByteReader& r, uint8_t* out, size_t n);

// Owns a file descriptor; closes it on destruction. Sockets are written with
// MSG_NOSIGNAL; other descriptors with write(2).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reader and writer over a descriptor (socket, file or pipe).
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override;
  void cancel() override;  // shuts a socket down for reading

 private:
  int fd_;
};

class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd, bool is_socket) : fd_(fd), socket_(is_socket) {}
  Status write_all(const uint8_t* data, size_t n) override;
  void cancel() override;  // shuts a socket down

 private:
  int fd_;
  bool socket_;
};

// Writes a descriptor (socket or file) from a second thread, so the caller
// can prepare the next piece while the last ones are on their way. It lends a
// fixed few buffers, so memory stays the same whatever the length of the
// stream; write_all copies into them and keeps the order. The thread wakes
// for half of them at a time and writes all it has in one call: waking a
// thread costs more than it seems.
// The first failed write ends the stream: every later call returns that
// error. Time-outs are the socket's own. flush() waits until every byte is
// written; what it has not waited for when the writer is destroyed is dropped
// (an abandoned stream), and a socket with a send still under way is shut
// down, so a send stuck on a stalled peer ends at once. The thread is always
// joined. Without a thread it writes directly.
class PipelinedWriter : public ByteWriter {
 public:
  PipelinedWriter(int fd, bool is_socket, const std::string& thread_name, size_t buffer_size,
                  size_t buffers = 4);
  ~PipelinedWriter() override;
  PipelinedWriter(const PipelinedWriter&) = delete;
  PipelinedWriter& operator=(const PipelinedWriter&) = delete;

  Status write_all(const uint8_t* data, size_t n) override;
  Status flush() override;
  Result<uint8_t*> lend_buffer(size_t size) override;
  Status write_lent(size_t n) override;

 private:
  void writer_loop();

  int fd_;
  bool socket_;
  size_t buffer_size_;
  size_t batch_ = 1;
  std::vector<std::unique_ptr<uint8_t[]>> bufs_;
  std::vector<size_t> lens_;
  size_t fill_ = 0;  // the buffer the caller fills next
  std::optional<JoinableThread> writer_;
  std::mutex m_;
  std::condition_variable work_cv_;  // the thread waits for pieces
  std::condition_variable done_cv_;  // the caller waits for a free buffer or the end
  size_t head_ = 0;                  // the buffer the thread sends next
  size_t queued_ = 0;                // handed over and not yet sent, those being sent included
  bool sending_ = false;
  bool thread_idle_ = false;
  bool caller_waiting_ = false;
  bool draining_ = false;
  bool stop_ = false;
  std::optional<IoError> error_;
};

// Reader over memory the caller keeps alive.
class MemReader : public ByteReader {
 public:
  MemReader(const uint8_t* data, size_t n) : p_(data), n_(n) {}
  Result<size_t> read_some(uint8_t* out, size_t n) override;
  size_t remaining() const { return n_ - pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Writer appending to a growing byte vector.
class VecWriter : public ByteWriter {
 public:
  explicit VecWriter(Bytes& out) : out_(out) {}
  Status write_all(const uint8_t* data, size_t n) override {
    out_.insert(out_.end(), data, data + n);
    return {};
  }

 private:
  Bytes& out_;
};

// Set SO_RCVTIMEO and SO_SNDTIMEO.
Status set_socket_timeouts(int fd, int read_ms, int write_ms);

// Makes a rename into `folder` survive a power cut. A folder that cannot be
// opened (a drop box writable but not readable) is left to the file system:
// the rename stands either way, so that is not an error; a failed flush is.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace bramblet
