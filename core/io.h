// Byte readers and writers used by the stream format, and descriptor helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/util/bytes.h"
#include "core/util/errors.h"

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

// Reader and writer over a descriptor (socket, file or pipe). A socket's read
// time-out (SO_RCVTIMEO) bounds each read_some, which ends with the first
// bytes to arrive; its write time-out (SO_SNDTIMEO) bounds each write_all as
// a whole, however many bytes the peer takes on the way.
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

// Set SO_RCVTIMEO and SO_SNDTIMEO (see FdWriter for what the latter bounds).
Status set_socket_timeouts(int fd, int read_ms, int write_ms);

// Makes a rename into `folder` survive a power cut. A folder that cannot be
// opened (a drop box writable but not readable) is left to the file system:
// the rename stands either way, so that is not an error; a failed flush is.
Status sync_folder(const std::filesystem::path& folder);

}  // namespace bramblet
