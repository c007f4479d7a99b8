// Errors and results: the fatal error that ends a thread, the I/O error every
// fallible call returns, Result and Status, and the clean-up run however a
// scope is left.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace bramblet {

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

}  // namespace bramblet
