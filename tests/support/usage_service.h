// The usage service for tests (tests/fakes/usage_service.py, HTTPS on
// 127.0.0.1 with an authority made at start) and a clock that tests step by
// hand. While a UsageService lives, every HTTPS request of the code under test
// goes to it, trusting its authority alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/analytics/analytics.h"
#include "core/json.h"
#include "support/test_support.h"

extern char** environ;

namespace bramblet::test {

struct UsageRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

class UsageService {
 public:
  // cert_host: the name the service's certificate is made for (by default
  // the built-in address's host).
  explicit UsageService(std::optional<std::string> cert_host = std::nullopt) {
    std::string host = base_host();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::string script = std::string(BRAMBLET_TEST_FAKES) + "/usage_service.py";
    std::vector<std::string> args = {"/usr/bin/python3",   script,   "--dir",
                                     dir_.path().string(), "--host", host};
    if (cert_host) {
      args.push_back("--cert-host");
      args.push_back(*cert_host);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("could not start the usage service");
    to_ = in[1];
    from_ = fdopen(out[0], "r");
    reader_ = std::thread([this] { read_lines(); });
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return port_ != 0 || ended_; }) ||
        port_ == 0)
      throw std::runtime_error("the usage service did not start");
    set_https_test_route(
        {(dir_.path() / "ca.pem").string(), {"::127.0.0.1:" + std::to_string(port_)}});
  }

  ~UsageService() {
    reset_https_test_route();
    close(to_);
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reader_.join();
    fclose(from_);
  }

  // The next request to path (any path when empty) gets this answer:
  // {"status", "retry_after", "mode"} as the service reads them.
  void answer(Json a, const std::string& path = {}) {
    if (!path.empty()) a["path"] = path;
    std::unique_lock lk(m_);
    int id = ++sent_;
    std::string line = dump_compact(Json{{"id", id}, {"answer", a}}) + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("usage service input closed");
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return acked_ >= id; }))
      throw std::runtime_error("usage service did not take the answer");
  }

  bool wait_requests(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<UsageRequest> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }
  uint16_t port() const { return port_; }

  // The stand-in speaks HTTPS only: a build pointed at a plain-http service
  // cannot reach it.
  static bool usable() { return std::string(analytics_base_url()).rfind("https://", 0) == 0; }

  // The host of the built-in service address.
  static std::string base_host() {
    std::string url = analytics_base_url();
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of(":/", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

 private:
  void read_lines() {
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, from_) > 0) {
      auto j = parse_json_strict(line);
      if (!j || !j->is_object()) continue;
      std::lock_guard lk(m_);
      if (j->contains("port")) port_ = (*j)["port"].get<uint16_t>();
      if (j->contains("ack")) acked_ = (*j)["ack"].get<int>();
      if (j->contains("request")) {
        const Json& r = (*j)["request"];
        UsageRequest q;
        q.method = r["method"].get<std::string>();
        q.path = r["path"].get<std::string>();
        q.content_type = r["content_type"].is_string() ? r["content_type"].get<std::string>() : "";
        q.body = r["body"].get<std::string>();
        requests_.push_back(std::move(q));
      }
      cv_.notify_all();
    }
    free(line);
    std::lock_guard lk(m_);
    ended_ = true;
    cv_.notify_all();
  }

  TempDir dir_;
  pid_t pid_ = 0;
  int to_ = -1;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  uint16_t port_ = 0;
  int sent_ = 0;
  int acked_ = 0;
  bool ended_ = false;
  std::vector<UsageRequest> requests_;
};

// Wall and monotonic time that move only when the test says so. The
// uploader's waits poll every few milliseconds of real time, so a step ends
// a wait whose deadline it passes.
class ManualClock : public AnalyticsClock {
 public:
  static constexpr int64_t kStartMs = 1767225600000;  // 2026-01-01 00:00 UTC

  int64_t wall_ms() const override {
    std::lock_guard lk(m_);
    return wall_;
  }
  MonoTime mono() const override {
    std::lock_guard lk(m_);
    return mono_;
  }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                  MonoTime deadline) const override {
    {
      std::lock_guard g(m_);
      if (stopped_) throw Fatal("the test is over");
      remaining_ = std::chrono::duration_cast<std::chrono::seconds>(deadline - mono_);
      ++waits_;
      cv_.notify_all();
    }
    cv.wait_for(lk, std::chrono::milliseconds(3));
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(m_);
    wall_ += d.count();
    mono_ += d;
  }
  // Ends the worker at its next wait.
  void stop() {
    std::lock_guard lk(m_);
    stopped_ = true;
  }
  // Waits until the uploader sits in a wait (two wait calls after this one
  // began) and gives what is left of it.
  std::chrono::seconds settle() const {
    std::unique_lock lk(m_);
    uint64_t start = waits_;
    if (!cv_.wait_for(lk, std::chrono::seconds(60), [&] { return waits_ >= start + 2; }))
      throw std::runtime_error("the uploader did not come to rest");
    return remaining_;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int64_t wall_ = kStartMs;
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1000);
  bool stopped_ = false;
  mutable std::chrono::seconds remaining_{0};
  mutable uint64_t waits_ = 0;
};

// The uploader on a test thread, ended when the test ends.
class UploaderRun {
 public:
  UploaderRun(AnalyticsPtr a, std::shared_ptr<ManualClock> clock)
      : clock_(std::move(clock)), thread_([a] { run_thread_body([&] { analytics_worker(a); }); }) {}
  ~UploaderRun() {
    clock_->stop();
    thread_.join();
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::thread thread_;
};

}  // namespace bramblet::test
