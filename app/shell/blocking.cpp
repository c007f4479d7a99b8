// The pool of blocking workers: slow command work runs here, and its outcome
// goes back to the GUI thread.
#include <condition_variable>
#include <deque>

#include "app/shell/internal.h"
#include "core/util/errors.h"
#include "core/util/threads.h"

namespace bramblet::shell {

namespace {

// Work here blocks for seconds (probes, transfers, open choosers), so idle
// workers are reused and more are started while every worker is busy.
constexpr int kMaxWorkers = 64;
constexpr size_t kWorkerStack = 2 * 1024 * 1024;
constexpr auto kIdleTime = std::chrono::seconds(10);

struct Job {
  std::function<Outcome()> work;
  std::function<void(Outcome)> done;
};

void finish(Job& job, Outcome o) {
  auto done = std::move(job.done);
  post_to_gui([done, o] {
    if (done) done(o);
  });
}

void run_job(Job& job) {
  Outcome o;
  try {
    o = job.work();
  } catch (const std::exception& e) {
    o = Outcome::failure(std::string("the background task failed: ") + e.what());
  } catch (...) {
    o = Outcome::failure("the background task failed");
  }
  // A fatal error ends with its job; the worker goes on to the next.
  end_fatal();
  finish(job, std::move(o));
}

class Pool {
 public:
  void submit(Job job) {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(job));
    if (size_t(idle_) >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    if (workers_ >= kMaxWorkers) return;  // a busy worker takes it later
    workers_++;
    lk.unlock();
    if (spawn_thread("blocking", kWorkerStack, [this] { worker(); })) return;
    lk.lock();
    workers_--;
    if (workers_ == 0) {
      // Nobody will ever take the queue: answer it.
      std::deque<Job> failed;
      failed.swap(jobs_);
      lk.unlock();
      for (auto& j : failed) finish(j, Outcome::failure("failed to spawn thread"));
    }
  }

 private:
  void worker() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (jobs_.empty()) {
        idle_++;
        bool got = cv_.wait_for(lk, kIdleTime, [this] { return !jobs_.empty(); });
        idle_--;
        if (!got) {
          workers_--;
          return;
        }
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      run_job(job);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  int workers_ = 0;
  int idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // lives as long as the process
  return *p;
}

}  // namespace

void submit_blocking(std::function<Outcome()> work, std::function<void(Outcome)> done) {
  pool().submit(Job{std::move(work), std::move(done)});
}

}  // namespace bramblet::shell
