/*
 * Wraps libcurl: a one-time global setup, a header list that owns its nodes, an easy handle preset
 * with fixed connection rules, and small parsers for header text, Retry-After values and URLs.
 */
#include "core/curl_request.h"

#include <mutex>
#include <new>

namespace bramblet {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlList::append(const std::string& line) {
  curl_slist* next = curl_slist_append(list_.get(), line.c_str());
  // On failure the old list is untouched and still owned by list_.
  if (!next) throw std::bad_alloc();
  // On success the old head is the new list's head, now owned through next.
  (void)list_.release();
  list_.reset(next);
}

CurlEasy curl_request_handle(const std::string& url, const CurlRules& rules) {
  curl_global_once();
  CurlEasy curl(curl_easy_init());
  if (!curl) return curl;
  CURL* h = curl.get();
  const char* protocols = rules.plain_http && url.rfind("http://", 0) == 0 ? "http" : "https";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // An empty proxy and "*" together keep proxy settings from the environment from applying.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!rules.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, rules.ca_file.c_str());
    // Clearing the directory makes the given file the only source of trusted certificates.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // Timeouts then raise no signals, which matters when requests run on other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, rules.connect_timeout_ms);
  // 0 leaves libcurl with no overall time limit.
  if (rules.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, rules.timeout_ms);
  return curl;
}

std::string_view trim_header_text(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only delta seconds are read, so an HTTP date gives nullopt, as do empty text and values past
// uint64_t. Example: "+120" gives 120.
std::optional<uint64_t> parse_retry_after(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

std::optional<UrlParts> read_url(std::string_view url) {
  struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  struct PartFree {
    void operator()(char* p) const { curl_free(p); }
  };
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // Any scheme is accepted here; the scheme is returned for the caller to judge.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                         CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::unique_ptr<char, PartFree> owned(raw);
    return std::string(raw);
  };
  UrlParts out;
  std::optional<std::string> scheme = part(CURLUPART_SCHEME);
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  out.scheme = std::move(*scheme);
  out.host = std::move(*host);
  // Stays nullopt when the URL names no port, since no default is asked for.
  out.port = part(CURLUPART_PORT);
  std::optional<std::string> path = part(CURLUPART_PATH);
  // An empty path becomes "/", and a query is appended after "?".
  out.target = path && !path->empty() ? std::move(*path) : std::string(1, '/');
  if (auto query = part(CURLUPART_QUERY)) out.target += "?" + *query;
  // True when the URL carries a user or a password; their values are not kept.
  out.login = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  return out;
}

}  // namespace bramblet
