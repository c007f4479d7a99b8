#include "core/https_client.h"

#include "core/curl_request.h"
#include "core/util/text.h"

namespace bramblet {

std::optional<std::string> HttpsAnswer::header(std::string_view lower_name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->first == lower_name) return it->second;
  return std::nullopt;
}

namespace {

struct Collector {
  HttpsAnswer answer;
  size_t header_budget = 0;
  size_t body_budget = 0;
  bool headers_too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  size_t n = size * count;
  if (n > c->body_budget) {
    // The head is complete by now: keep what fits and end the transfer (curl
    // reports a write error), so a long or endless body costs nothing more.
    c->answer.body.append(data, c->body_budget);
    c->body_budget = 0;
    c->answer.body_cut = true;
    return 0;
  }
  c->body_budget -= n;
  c->answer.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  size_t n = size * count;
  if (n > c->header_budget) {
    c->headers_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  c->header_budget -= n;
  std::string_view line(data, n);
  // A status line starts the headers of a new answer (an interim 100, or
  // each answer of a redirect chain when one is followed): keep the last.
  if (line.rfind("HTTP/", 0) == 0) {
    c->answer.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  c->answer.headers.emplace_back(ascii_lower(trim_header_text(line.substr(0, colon))),
                                 std::string(trim_header_text(line.substr(colon + 1))));
  return n;
}

// Plain http only to a numeric loopback address: a local service that a
// build points at (never a name, which could resolve anywhere).
bool loopback_http(std::string_view url) {
  for (std::string_view prefix :
       {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:", "http://[::1]/"})
    if (url.rfind(prefix, 0) == 0) return true;
  return url == "http://127.0.0.1" || url == "http://[::1]";
}

}  // namespace

Result<HttpsAnswer> https_request(const HttpsRequest& request) {
  HttpsTestRoute route;
  bool routed = https_test_route && https_test_route(route);
  CurlRules rules;
  rules.plain_http = loopback_http(request.url);
  if (routed) rules.ca_file = route.ca_file;
  rules.connect_timeout_ms = static_cast<long>(request.timeout.count());
  rules.timeout_ms = rules.connect_timeout_ms;
  CurlEasy curl = curl_request_handle(request.url, rules);
  if (!curl) return io_error(IoKind::Other, "the HTTPS client could not start");
  CURL* h = curl.get();

  Collector c;
  c.header_budget = request.max_answer_bytes;
  c.body_budget = request.max_answer_bytes;

  CurlList headers;
  for (const auto& line : request.headers) headers.append(line);
  // No 100-continue round trip before a body.
  headers.append("Expect:");
  CurlList connect_to;
  if (routed)
    for (const auto& entry : route.connect_to) connect_to.append(entry);

  if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
  if (routed) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

  CURLcode rc = curl_easy_perform(h);
  if (c.headers_too_large) return io_error(IoKind::InvalidData, "the answer is too large");
  if (rc == CURLE_OPERATION_TIMEDOUT) return io_error(IoKind::TimedOut, curl_easy_strerror(rc));
  // A body cut at its cap still belongs to a complete head.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && c.answer.body_cut))
    return io_error(IoKind::Other, curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &c.answer.status);
  return std::move(c.answer);
}

}  // namespace bramblet
