// The fake relay service (tests/fakes/relay) as a test sees it: started on
// 127.0.0.1 with a test authority of its own, switched through its control
// address, stopped by pid.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/relay/http.h"
#include "support/netns_lab.h"
#include "support/test_support.h"

namespace bramblet::test {

class FakeRelay {
 public:
  // cert_host: the name the service's certificate is made for.
  explicit FakeRelay(const std::string& cert_host = "127.0.0.1")
      : FakeRelay(std::vector<std::string>{cert_host}) {}
  // Every name the certificate is made for, the first as its common name.
  explicit FakeRelay(const std::vector<std::string>& cert_hosts) {
    std::vector<std::string> args{"/usr/bin/python3", BRAMBLET_TEST_FAKES "/relay/fake_relay.py",
                                  state_.path().string()};
    for (const std::string& h : cert_hosts) {
      args.push_back("--cert-host");
      args.push_back(h);
    }
    proc_ = std::make_unique<LabProcess>(
        "", args, std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + state_.path().string()});
    using namespace std::chrono_literals;
    auto port =
        proc_->wait_line([](const std::string& l) { return l.rfind("listening ", 0) == 0; }, 60s);
    auto ca = proc_->wait_line([](const std::string& l) { return l.rfind("ca ", 0) == 0; }, 60s);
    if (port && ca) {
      url_ = "https://127.0.0.1:" + port->text.substr(10);
      ca_ = ca->text.substr(3);
      // This process talks to the fake too (its control address).
      trust_relay_authority(ca_);
    }
  }
  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& ca_file() const { return ca_; }
  uint16_t port() const {
    return static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }

  // POST /_control/{what} with a JSON body; the answer's JSON.
  Json control(const std::string& what, const Json& body = Json::object()) {
    std::string text = dump_compact(body);
    RelayHttp req("POST", url_ + "/_control/" + what, 30000);
    req.add_header("Content-Type: application/json");
    req.set_body(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!req.start()) return Json();
    auto answer = req.read_body(1 << 20);
    if (!answer) return Json();
    return parse_json_strict(*answer).value_or(Json());
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    Json j = control("log");
    if (j.is_array())
      for (auto& e : j) out.push_back(e.get<std::string>());
    return out;
  }
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (auto& l : log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  TempDir state_;
  std::unique_ptr<LabProcess> proc_;
  std::string url_;
  std::string ca_;
};

}  // namespace bramblet::test
