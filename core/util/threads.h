// Threads started the house way (named, with their stack size, ending only
// themselves on failure) and the locks they share: the poisoning Guarded and
// the reader-writer RwGuarded.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/util/errors.h"

namespace bramblet {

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
