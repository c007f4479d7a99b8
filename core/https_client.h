// One HTTPS request with the house rules: peer and host verified against the
// system's authorities, no redirects followed, no proxy taken from the
// environment, one time limit for the whole exchange and a bounded answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/errors.h"

namespace bramblet {

struct HttpsRequest {
  std::string method = "GET";
  // https://, or http:// to a loopback address (a local service of a build).
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{15000};
  // Headers beyond this are an error, not a reason to grow. A body beyond it
  // is cut there and the rest discarded: the status and headers still count.
  size_t max_answer_bytes = 64 * 1024;
};

struct HttpsAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The body was longer than the request's max_answer_bytes; `body` holds
  // its start.
  bool body_cut = false;
  // The last value of a header, by its name in lower case.
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Any complete HTTP answer, whatever its status (a 3xx included); an error
// when nothing complete came back in time.
Result<HttpsAnswer> https_request(const HttpsRequest& request);

// Where tests send requests: their own authority and a local address in
// place of the service's. The program has none: only tests link a definition.
struct HttpsTestRoute {
  std::string ca_file;
  std::vector<std::string> connect_to;  // curl's HOST:PORT:TO-HOST:TO-PORT
};
bool https_test_route(HttpsTestRoute& out) __attribute__((weak));

}  // namespace bramblet
