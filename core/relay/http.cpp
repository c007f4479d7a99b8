/*
 * Runs one HTTP request to the relay through a curl multi handle, so the caller can pull the
 * answer body piece by piece instead of receiving it all at once. The constructor configures the
 * easy handle and its callbacks. start() attaches the headers, adds the handle and pumps until the
 * final head arrives or the transfer ends. on_header collects the last head; on_body appends to
 * buf_, which read_some drains from buf_pos_. pump drives curl and records the final result that
 * later reads report.
 */
#include "core/relay/http.h"
#include "core/util/text.h"

#include <cstring>

namespace bramblet {

namespace {

// The body is held back once this much waits unread, so a fast service
// cannot fill memory while the reader writes to disk.
constexpr size_t kBodyBufferLimit = 1 << 20;

}  // namespace

// The weak symbol's address is tested first because it is null when no definition is linked in; a
// hook that returns null also means the system store.
std::string relay_ca_file() {
  if (bramblet_test_relay_ca_file) {
    if (const char* f = bramblet_test_relay_ca_file()) return f;
  }
  return {};
}

RelayHttp::RelayHttp(std::string_view method, const std::string& url, long overall_timeout_ms)
    : method_(method) {
  CurlRules rules;
  // Plain HTTP only ever reaches the loopback addresses the relay loop allows.
  rules.plain_http = true;
  rules.ca_file = relay_ca_file();
  rules.connect_timeout_ms = kRelayConnectTimeoutMs;
  rules.timeout_ms = overall_timeout_ms;
  easy_ = curl_request_handle(url, rules);
  multi_.reset(curl_multi_init());
  // If either handle fails to allocate, the object would be unusable, so construction reports it
  // as out of memory.
  if (!easy_ || !multi_) throw std::bad_alloc();
  CURL* h = easy_.get();
  // Read and write time-outs: no progress at all for 60 s ends the request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kRelayIoTimeoutS);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RelayHttp::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RelayHttp::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // GET and POST use curl's own options; a POST starts with an explicit empty body until set_body
  // replaces its size and pointer. Any other method is sent as a custom verb.
  if (method_ == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  // An empty Expect keeps large uploads from waiting for "100 Continue".
  add_header("Expect:");
}

RelayHttp::~RelayHttp() {
  // Detaching is needed only after start() has added the handle.
  if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
}

void RelayHttp::add_header(const std::string& line) {
  headers_.append(line);
}

// Call before start(); the size is set first so curl does not take the pointer as a NUL-terminated
// string.
void RelayHttp::set_body(const uint8_t* data, size_t n) {
  curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
  curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(data));
}

size_t RelayHttp::on_header(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<RelayHttp*>(p);
  std::string_view line(data, size * n);
  // For "HTTP/1.1 204 No Content\r\n" the digits after the first space give 204; a status line
  // with no space leaves status 0.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (after an interim 1xx answer too): only the last one counts.
    self->head_block_.clear();
    self->status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      self->status_ = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (self->status_ >= 200) {
      self->head_done_ = true;
      self->answer_head_ = self->head_block_;
    }
  } else if (self->head_block_.size() < 65536) {
    self->head_block_.append(line);
  }
  return size * n;
}

size_t RelayHttp::on_body(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<RelayHttp*>(p);
  // With 1 MiB or more unread, the chunk is refused with a pause; curl keeps it and delivers it
  // again after resuming, and paused_ tells read_some to resume.
  if (self->buf_.size() - self->buf_pos_ >= kBodyBufferLimit) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A fully read buffer is reset before appending so consumed bytes do not accumulate; a partly
  // read one keeps its unread tail from buf_pos_.
  if (self->buf_pos_ > 0 && self->buf_pos_ == self->buf_.size()) {
    self->buf_.clear();
    self->buf_pos_ = 0;
  }
  self->buf_.append(data, size * n);
  return size * n;
}

void RelayHttp::pump() {
  if (done_) return;
  int running = 0;
  curl_multi_perform(multi_.get(), &running);
  int left = 0;
  // The DONE message of the single easy handle sets done_ and the result that start() and
  // read_some report.
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  // Wait for the network only while there is nothing to hand out. A paused
  // download waits on no socket, so the wait would last its whole second.
  if (!done_ && running > 0 && !paused_ && buf_pos_ == buf_.size())
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
}

IoError RelayHttp::transfer_error() const {
  IoKind kind = result_ == CURLE_OPERATION_TIMEDOUT ? IoKind::TimedOut : IoKind::Other;
  return io_error(kind, curl_easy_strerror(result_));
}

Result<long> RelayHttp::start() {
  // Headers are attached here rather than in the constructor, so every add_header call made before
  // start() is included.
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK)
    return io_error(IoKind::Other, "curl");
  added_ = true;
  while (!head_done_ && !done_) pump();
  // The transfer ended without a final head: a clean end means the peer closed with no answer,
  // otherwise the curl error is reported.
  if (!head_done_) {
    if (result_ == CURLE_OK) return io_error(IoKind::UnexpectedEof, "no answer");
    return transfer_error();
  }
  return status_;
}

// Matches the first line of the final head that begins with the lower-cased name and a colon, so
// "Content-Length" finds "content-length: 42".
std::optional<std::string> RelayHttp::header(std::string_view name) const {
  std::string want = ascii_lower(name) + ":";
  size_t pos = 0;
  while (pos < answer_head_.size()) {
    size_t end = answer_head_.find('\n', pos);
    if (end == std::string::npos) end = answer_head_.size();
    std::string_view line(answer_head_.data() + pos, end - pos);
    if (ascii_lower(line.substr(0, want.size())) == want)
      return std::string(trim_header_text(line.substr(want.size())));
    pos = end + 1;
  }
  return std::nullopt;
}

Result<size_t> RelayHttp::read_some(uint8_t* out, size_t n) {
  // Loops until bytes are buffered or the transfer is over; a paused download must be resumed
  // here, or pump would never receive more. A finished transfer gives 0 on success, otherwise its
  // error.
  while (buf_pos_ == buf_.size()) {
    if (done_) {
      if (result_ != CURLE_OK) return transfer_error();
      return size_t{0};
    }
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    pump();
  }
  size_t take = std::min(n, buf_.size() - buf_pos_);
  std::memcpy(out, buf_.data() + buf_pos_, take);
  buf_pos_ += take;
  return take;
}

Result<std::string> RelayHttp::read_body(size_t cap) {
  std::string out;
  uint8_t piece[16384];
  // Each piece is limited to what remains of cap, so the result never exceeds cap and any further
  // body stays unread.
  while (out.size() < cap) {
    Result<size_t> got = read_some(piece, std::min(sizeof piece, cap - out.size()));
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(reinterpret_cast<char*>(piece), *got);
  }
  return out;
}

}  // namespace bramblet
