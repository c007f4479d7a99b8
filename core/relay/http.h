// HTTPS requests to the relay service: no redirects followed, no proxy
// taken from the environment, the peer's certificate and host name checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/curl_request.h"
#include "core/io.h"
#include "core/util/errors.h"

// Tests that run the relay against their own service provide this, naming a
// file of trusted authorities; the program itself trusts the system store.
extern "C" const char* bramblet_test_relay_ca_file() __attribute__((weak));

namespace bramblet {

inline constexpr long kRelayConnectTimeoutMs = 10000;
inline constexpr long kRelayIoTimeoutS = 60;

// The trust file for relay TLS, or empty for the system's store.
std::string relay_ca_file();

// One request. The body, when any, is borrowed and must outlive the request.
// start() runs it until the final answer's head arrived; the body is then
// read through body_reader() or read_body().
class RelayHttp : public ByteReader {
 public:
  RelayHttp(std::string_view method, const std::string& url, long overall_timeout_ms = 0);
  ~RelayHttp() override;
  RelayHttp(const RelayHttp&) = delete;
  RelayHttp& operator=(const RelayHttp&) = delete;

  void add_header(const std::string& line);
  void set_body(const uint8_t* data, size_t n);

  // The status of the answer, or the reason there was none.
  Result<long> start();
  std::optional<std::string> header(std::string_view name) const;
  // The rest of the body, cut at `cap` bytes.
  Result<std::string> read_body(size_t cap);
  Result<size_t> read_some(uint8_t* out, size_t n) override;

 private:
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);
  void pump();
  IoError transfer_error() const;

  CurlList headers_;
  CurlEasy easy_;
  // Cleaned up before the handle it drives.
  CurlMulti multi_;
  std::string method_;
  long status_ = 0;
  bool head_done_ = false;
  std::string head_block_;
  std::string answer_head_;
  std::string buf_;
  size_t buf_pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool added_ = false;
};

}  // namespace bramblet
