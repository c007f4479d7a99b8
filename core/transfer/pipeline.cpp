#include "core/transfer/pipeline.h"
#include "core/util/threads.h"

#include <algorithm>

namespace bramblet {

namespace {

constexpr size_t kStageStack = 256 * 1024;

}  // namespace

StageRing::StageRing(size_t slots, size_t slot_bytes)
    : slots_(std::max<size_t>(slots, 1)), slot_bytes_(slot_bytes) {
  for (size_t i = 0; i < slots_; ++i)
    bufs_.push_back(std::make_unique_for_overwrite<uint8_t[]>(slot_bytes_));
  lens_.assign(slots_, 0);
}

size_t StageRing::available(size_t s) const {
  if (s == 0) return static_cast<size_t>(slots_ - (done_[0] - done_.back()));
  return static_cast<size_t>(done_[s - 1] - done_[s]);
}

void StageRing::fail(std::vector<Stage>& stages, std::optional<IoError> err,
                     std::exception_ptr thrown) {
  {
    std::lock_guard lk(m_);
    if (!error_ && !thrown_) {
      error_ = std::move(err);
      thrown_ = std::move(thrown);
    }
    stop_ = true;
  }
  for (auto& cv : cv_) cv->notify_all();
  for (Stage& stage : stages)
    if (stage.cancel) stage.cancel();
}

void StageRing::stage_loop(std::vector<Stage>& stages, size_t s) {
  const size_t n = stages.size();
  const size_t next = (s + 1) % n;
  std::unique_lock lk(m_);
  cv_[s]->wait(lk, [&] { return go_ || stop_; });
  // Other stages are woken only once a few pieces wait for them: waking a
  // thread costs more than it seems, and a stage that just ran dry would
  // otherwise be woken for every single piece.
  auto ready = [&] {
    if (stop_) return true;
    size_t avail = available(s);
    if (s == 0) return avail >= batch_;
    bool ended = end_ != UINT64_MAX;
    return avail >= batch_ || (ended && (avail > 0 || done_[s] == end_));
  };
  for (;;) {
    if (stop_) return;
    if (s == 0 ? end_ != UINT64_MAX : done_[s] == end_) return;
    if (available(s) == 0) {
      waiting_[s] = true;
      cv_[s]->wait(lk, ready);
      waiting_[s] = false;
      continue;
    }
    size_t slot = static_cast<size_t>(done_[s] % slots_);
    size_t len = s == 0 ? slot_bytes_ : lens_[slot];
    lk.unlock();
    Status st;
    try {
      st = stages[s].work(bufs_[slot].get(), len);
    } catch (...) {
      fail(stages, std::nullopt, std::current_exception());
      return;
    }
    if (!st) {
      fail(stages, st.error(), nullptr);
      return;
    }
    lk.lock();
    if (s == 0 && len == 0) {
      end_ = done_[0];
      lk.unlock();
      for (auto& cv : cv_) cv->notify_all();
      return;
    }
    if (s == 0) lens_[slot] = std::min(len, slot_bytes_);
    done_[s] += 1;
    if (waiting_[next] && (available(next) >= batch_ || end_ != UINT64_MAX))
      cv_[next]->notify_one();
  }
}

std::optional<Status> StageRing::run(std::vector<Stage>& stages, size_t on_caller) {
  const size_t n = stages.size();
  if (n == 0 || on_caller >= n) return Status{};
  // With this batch some stage always has a batch to take (the ring's
  // pieces lie between the stages), so waiting for batches cannot stall.
  batch_ = std::max<size_t>(1, slots_ / (2 * n));
  done_.assign(n, 0);
  waiting_.assign(n, false);
  cv_.clear();
  for (size_t i = 0; i < n; ++i) cv_.push_back(std::make_unique<std::condition_variable>());
  end_ = UINT64_MAX;
  go_ = stop_ = false;
  error_.reset();
  thrown_ = nullptr;

  std::vector<JoinableThread> threads;
  threads.reserve(n);
  bool started = true;
  try {
    for (size_t s = 0; s < n && started; ++s) {
      if (s == on_caller) continue;
      auto t = JoinableThread::start(stages[s].thread_name, kStageStack,
                                     [this, &stages, s] { stage_loop(stages, s); });
      if (t)
        threads.push_back(std::move(*t));
      else
        started = false;
    }
  } catch (...) {
    // The threads already running wait for the go; release them before
    // they are joined.
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    for (auto& cv : cv_) cv->notify_all();
    throw;
  }
  {
    std::lock_guard lk(m_);
    (started ? go_ : stop_) = true;
  }
  for (auto& cv : cv_) cv->notify_all();
  if (started) stage_loop(stages, on_caller);
  for (JoinableThread& t : threads) t.join();
  if (!started) return std::nullopt;
  if (thrown_) {
    try {
      std::rethrow_exception(thrown_);
    } catch (const Fatal& f) {
      // Made on a stage's thread; a copy marks this one as failing too.
      throw Fatal(f);
    }
  }
  if (error_) return Status(*error_);
  return Status{};
}

}  // namespace bramblet
