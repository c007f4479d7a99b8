// What both HTTPS clients share of libcurl: one global start, handles that
// free themselves, and an easy handle set up with the house rules (peer and
// host verified, no redirects followed, no proxy or .netrc taken from the
// environment, no signals, plain http only where the caller allows it).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bramblet {

// Once, before threads make requests (later calls do nothing).
void curl_global_once();

// CURL and CURLM may be the same type to the compiler: each has its own.
struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

// Lines handed to curl (request headers, connect-to entries).
class CurlList {
 public:
  // Throws std::bad_alloc when curl cannot take the line.
  void append(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  struct Free {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, Free> list_;
};

struct CurlRules {
  // An http:// address may be used: the caller found that it stays on this
  // machine. Anything else is https only.
  bool plain_http = false;
  // Trusted authorities in place of the system's, when not empty.
  std::string ca_file;
  long connect_timeout_ms = 0;
  // The whole exchange, when above 0.
  long timeout_ms = 0;
};

// An easy handle for one request to url, or none when curl cannot make one.
CurlEasy curl_request_handle(const std::string& url, const CurlRules& rules);

// A header line's name or value without the blanks around it (and the line
// end after it).
std::string_view trim_header_text(std::string_view s);

// A Retry-After header's value as whole seconds: decimal digits only, with one
// optional leading "+", fitting 64 bits. nullopt for anything else (empty,
// negative, too large, or an HTTP date).
std::optional<uint64_t> parse_retry_after(std::string_view value);

// An address as curl reads it, any scheme. Whatever judges an address and
// whatever connects to it go by this one reading, so the two cannot disagree
// on which host is meant.
struct UrlParts {
  std::string scheme;               // lower case
  std::string host;                 // an IPv6 address keeps its brackets
  std::optional<std::string> port;  // only when the address gives one
  std::string target;               // path, then "?" and the query if any
  bool login = false;               // a user or password part is present
};
std::optional<UrlParts> read_url(std::string_view url);

}  // namespace bramblet
