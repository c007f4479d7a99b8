#include "core/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace bramblet {

std::optional<std::string> HttpsAnswer::header(std::string_view lower_name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->first == lower_name) return it->second;
  return std::nullopt;
}

void https_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct Collector {
  HttpsAnswer answer;
  size_t budget = 0;
  bool too_large = false;

  bool take(size_t n) {
    if (n > budget) {
      too_large = true;
      return false;
    }
    budget -= n;
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  size_t n = size * count;
  if (!c->take(n)) return 0;  // curl ends the transfer with a write error
  c->answer.body.append(data, n);
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  size_t n = size * count;
  if (!c->take(n)) return 0;
  std::string_view line(data, n);
  // A status line starts the headers of a new answer (an interim 100, or
  // each answer of a redirect chain when one is followed): keep the last.
  if (line.rfind("HTTP/", 0) == 0) {
    c->answer.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  c->answer.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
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

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpsAnswer> https_request(const HttpsRequest& request) {
  https_global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return io_error(IoKind::Other, "the HTTPS client could not start");
  CURL* h = curl.get();

  const char* protocols = loopback_http(request.url) ? "http" : "https";
  Collector c;
  c.budget = request.max_answer_bytes;

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& line : request.headers) add_header(line);
  // No 100-continue round trip before a body.
  add_header("Expect:");

  HttpsTestRoute route;
  bool routed = https_test_route && https_test_route(route);
  std::unique_ptr<curl_slist, CurlFree> connect_to;
  if (routed) {
    for (const auto& entry : route.connect_to) {
      curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
      if (next) {
        (void)connect_to.release();
        connect_to.reset(next);
      }
    }
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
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
  if (routed) {
    if (!route.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, route.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }

  CURLcode rc = curl_easy_perform(h);
  if (c.too_large) return io_error(IoKind::InvalidData, "the answer is too large");
  if (rc == CURLE_OPERATION_TIMEDOUT) return io_error(IoKind::TimedOut, curl_easy_strerror(rc));
  if (rc != CURLE_OK) return io_error(IoKind::Other, curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &c.answer.status);
  return std::move(c.answer);
}

}  // namespace bramblet
