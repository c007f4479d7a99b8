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
#include "core/relay_http.h"
#include "support/netns_lab.h"
#include "support/test_support.h"

namespace bramblet::test {

class FakeRelay {
 public:
  // cert_host: the name the service's certificate is made for.
  explicit FakeRelay(const std::string& cert_host = "127.0.0.1") {
    proc_ = std::make_unique<LabProcess>(
        "",
        std::vector<std::string>{"/usr/bin/python3", BRAMBLET_TEST_FAKES "/relay/fake_relay.py",
                                 state_.path().string(), "--cert-host", cert_host},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + state_.path().string()});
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
