// Small shared pieces: errors and results, randomness, hex, clocks, threads and
// the poisoning lock wrapper.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bramblet {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- errors

// A fatal error ends the thread that raised it (every thread body catches it
// at the top); on the GUI thread it ends the program. Making one (or a copy)
// marks its thread as failing fatally, which is how a lock tells a fatal
// error unwinding through it from a failure the thread recovers from.
class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& text);
  Fatal(const Fatal& other) noexcept;
  Fatal& operator=(const Fatal& other) noexcept = default;
};
[[noreturn]] void fatal(const std::string& text);

// Whether this thread made a Fatal that end_fatal() has not yet declared over.
bool fatal_pending() noexcept;
// Declares this thread's fatal error over, where one may end without ending
// the thread (the top of a thread body, a worker between jobs). It does so
// only while no exception is thrown or being handled on this thread: until
// then the error may still be on its way up.
void end_fatal() noexcept;

enum class IoKind {
  InvalidData,
  UnexpectedEof,
  WouldBlock,
  TimedOut,
  AlreadyExists,
  NotFound,
  Interrupted,
  // A local limit is reached for now (not the data's fault): later it may pass.
  Busy,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  int os_code = 0;  // errno for operating-system errors, else 0
};

IoError io_error(IoKind kind, std::string text);
// "{strerror} (os error {errno})", with the kind that errno maps to.
IoError os_error(int err);
// The short-read text of an exact read.
IoError eof_error();

// A value or an IoError. Result<void> carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(IoError err) : v_(std::move(err)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(IoError err) : err_(std::move(err)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const IoError& error() const { return *err_; }

 private:
  std::optional<IoError> err_;
};
using Status = Result<void>;

// Runs fn, which returns a Result, and turns an exception other than Fatal
// into its error (a failed allocation reads "out of memory"): such a failure
// then does not escape a worker.
template <class F>
auto catch_failures(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Fatal&) {
    throw;
  } catch (const std::bad_alloc&) {
    return io_error(IoKind::Other, "out of memory");
  } catch (const std::exception& e) {
    return io_error(IoKind::Other, e.what());
  }
}

// Runs a clean-up when the scope is left, however it is left.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// ---------------------------------------------------------------- randomness

// Fill from getrandom; failure is fatal ("the system random generator failed").
void random_fill(uint8_t* out, size_t n);
std::array<uint8_t, 16> random_bytes16();
uint64_t random_u64();
std::string uuid_v4_text();
// 36 characters: "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

// ---------------------------------------------------------------- text

std::string to_hex(const uint8_t* data, size_t n);
inline std::string to_hex(const Bytes& b) {
  return to_hex(b.data(), b.size());
}
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& b) {
  return to_hex(b.data(), N);
}
std::optional<Bytes> from_hex(std::string_view text);
std::string trim_name_end(std::string_view text);
// A-Z made a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);
// The UTF-8 sequence that starts at text[i] (i < text.size()). An invalid
// one (stray, overlong, surrogate, beyond U+10FFFF or cut short) decodes as
// U+FFFD and covers its longest prefix that could have begun a valid
// sequence, at least one byte.
struct CodePoint {
  char32_t cp = 0;
  size_t len = 1;
  bool valid = false;
};
CodePoint decode_utf8(std::string_view text, size_t i);
// Unicode White_Space.
bool is_unicode_white_space(char32_t c);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- clocks

int64_t now_ms();
using MonoTime = std::chrono::steady_clock::time_point;
inline MonoTime mono_now() {
  return std::chrono::steady_clock::now();
}

// Saturating signed arithmetic.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
uint64_t sat_add_u(uint64_t a, uint64_t b);

// ---------------------------------------------------------------- threads

// Start a detached pthread with the exact name and stack size. The body runs
// inside a catch of Fatal (and of any other exception), which ends the thread.
// Returns false when the thread could not be started.
bool spawn_thread(const std::string& name, size_t stack_bytes, std::function<void()> body);

// A joinable variant: returns a handle to join, or nullopt.
class JoinableThread {
 public:
  JoinableThread() = default;
  JoinableThread(JoinableThread&& o) noexcept : tid_(o.tid_), started_(o.started_) {
    o.started_ = false;
  }
  JoinableThread& operator=(JoinableThread&&) = delete;
  ~JoinableThread();
  static std::optional<JoinableThread> start(const std::string& name, size_t stack_bytes,
                                             std::function<void()> body);
  void join();

 private:
  unsigned long tid_ = 0;
  bool started_ = false;
};

// Runs a thread body with the house rule: a Fatal (or anything else) ends
// only this thread.
void run_thread_body(const std::function<void()>& body) noexcept;

// ---------------------------------------------------------------- locks

// Mutex plus value. When a fatal error unwinds through a guard, the lock is
// poisoned and every later lock() raises Fatal. Other exceptions (a failed
// allocation while copying under the lock) leave it usable, so the code
// under a lock keeps its value whole when such an exception leaves it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  class Guard {
   public:
    Guard(Guarded& g) : g_(g), lk_(g.m_), exc_(std::uncaught_exceptions()) {
      if (g_.poisoned_) {
        lk_.unlock();
        fatal("a lock was poisoned by a failed thread");
      }
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exc_ && fatal_pending()) g_.poisoned_ = true;
    }
    T& operator*() { return g_.value_; }
    T* operator->() { return &g_.value_; }
    // For waiting on a condition variable paired with this lock.
    std::unique_lock<std::mutex>& unique_lock() { return lk_; }

   private:
    Guarded& g_;
    std::unique_lock<std::mutex> lk_;
    int exc_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

// Reader-writer flavour (the engine's key set). It lends no access to the
// value, so no caller code runs under its lock and nothing can poison it.
template <class T>
class RwGuarded {
 public:
  RwGuarded() = default;
  explicit RwGuarded(T v) : value_(std::move(v)) {}

  T read_copy() {
    std::shared_lock lk(m_);
    return value_;
  }
  void write(T v) {
    std::unique_lock lk(m_);
    value_ = std::move(v);
  }

 private:
  std::shared_mutex m_;
  T value_{};
};

// Unit type for locks that guard no data.
struct Unit {};

}  // namespace bramblet
