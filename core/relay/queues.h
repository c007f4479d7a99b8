// The hand-over points between the relay threads and everyone else: a
// blocking queue whose receiving end can go away, and the one-shot reply
// channel of a waiting sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace bramblet {

// A FIFO shared by senders and one receiver. `limit` 0 means unbounded; a
// push beyond the limit, or after close(), is refused rather than queued.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t limit = 0) : limit_(limit) {}

  bool push(T item) {
    {
      std::lock_guard lk(m_);
      if (closed_ || (limit_ != 0 && items_.size() >= limit_)) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return take(lk);
  }
  // As pop(), but nullopt when nothing arrived within `wait`.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, wait, [&] { return closed_ || !items_.empty(); });
    return take(lk);
  }
  std::optional<T> try_pop() {
    std::unique_lock lk(m_);
    return take(lk);
  }
  // The receiving end is gone: later pushes fail and what is queued is dropped.
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
      items_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t limit_;
  bool closed_ = false;
};

// What a sender waiting on the relay can be told.
namespace relay_reply {
struct Acked {
  bool ok = false;
};
struct Offline {};
struct Refused {
  std::string text;
};
}  // namespace relay_reply
using RelayReply = std::variant<relay_reply::Acked, relay_reply::Offline, relay_reply::Refused>;

// One reply, handed from the thread "relay" to a waiting sender. The slot is
// closed when its sending end (held by the waiter table) is dropped.
class ReplySlot {
 public:
  void send(RelayReply r) {
    {
      std::lock_guard lk(m_);
      if (reply_ || closed_) return;
      reply_ = std::move(r);
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  enum class Wait { Reply, TimedOut, Closed };
  Wait wait(std::chrono::milliseconds limit, RelayReply* out) {
    std::unique_lock lk(m_);
    bool done = cv_.wait_for(lk, limit, [&] { return reply_.has_value() || closed_; });
    if (reply_) {
      *out = *reply_;
      return Wait::Reply;
    }
    return done ? Wait::Closed : Wait::TimedOut;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<RelayReply> reply_;
  bool closed_ = false;
};

// The sending end: dropping the last copy closes the slot.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&) = default;
  ~ReplySender() {
    if (slot_) slot_->close();
  }
  void send(RelayReply r) const {
    if (slot_) slot_->send(std::move(r));
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

}  // namespace bramblet
