#include "core/util/threads.h"

#include <pthread.h>

#include <cstdio>
#include <memory>

namespace bramblet {

void run_thread_body(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const Fatal& e) {
    // A fatal error ends this thread only; its text is the one trace left.
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
  } catch (...) {
    // Any other failure ends this thread only too.
  }
  end_fatal();
}

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named from inside, so the name holds before the body's first line runs.
  // Linux limits thread names to 15 bytes plus the terminator.
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  run_thread_body(start->body);
  return nullptr;
}

bool start_pthread(const std::string& name, size_t stack_bytes, std::function<void()> body,
                   bool detached, pthread_t* out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{name, std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  if (out) *out = tid;
  return true;
}
}  // namespace

bool spawn_thread(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  return start_pthread(name, stack_bytes, std::move(body), true, nullptr);
}

std::optional<JoinableThread> JoinableThread::start(const std::string& name, size_t stack_bytes,
                                                    std::function<void()> body) {
  pthread_t tid;
  if (!start_pthread(name, stack_bytes, std::move(body), false, &tid)) return std::nullopt;
  JoinableThread t;
  t.tid_ = tid;
  t.started_ = true;
  return t;
}

void JoinableThread::join() {
  if (started_) {
    pthread_join(static_cast<pthread_t>(tid_), nullptr);
    started_ = false;
  }
}

JoinableThread::~JoinableThread() {
  join();
}

}  // namespace bramblet
