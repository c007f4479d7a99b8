/*
 * Shared helpers: fatal errors that mark the throwing thread, I/O errors that map errno values to
 * kinds, printf-style formatting, random bytes and UUID text, hex and UTF-8 handling, saturating
 * arithmetic, and pthread wrappers. Building or copying a Fatal sets a per-thread flag that only
 * end_fatal clears, and end_fatal does so only once no exception is in flight or being handled.
 * Every thread started here runs its body through run_thread_body, which swallows any exception
 * and then calls end_fatal, so a failure ends only that thread and leaves its flag cleared.
 */
#include "core/util.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/random.h>

#include <memory>

namespace bramblet {

namespace {
// Per thread, so a fatal error on one thread never marks another as pending.
thread_local bool t_fatal_pending = false;
}  // namespace

Fatal::Fatal(const std::string& text) : std::runtime_error(text) {
  t_fatal_pending = true;
}

// A copy marks the thread too, so the flag is set again wherever the exception is copied to.
Fatal::Fatal(const Fatal& other) noexcept : std::runtime_error(other) {
  t_fatal_pending = true;
}

void fatal(const std::string& text) {
  throw Fatal(text);
}

bool fatal_pending() noexcept {
  return t_fatal_pending;
}

// Inside a catch block current_exception is non-null, so the flag stays set until the handler has
// finished.
void end_fatal() noexcept {
  if (std::uncaught_exceptions() == 0 && !std::current_exception()) t_fatal_pending = false;
}

IoError io_error(IoKind kind, std::string text) {
  return IoError{kind, std::move(text), 0};
}

// The raw errno is kept in the third field, which io_error leaves at 0. Values not listed become
// IoKind::Other.
IoError os_error(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Guarded because, where both names have the same value, two equal case labels would not
    // compile.
    case EWOULDBLOCK:
#endif
      kind = IoKind::WouldBlock;
      break;
    case ETIMEDOUT:
      kind = IoKind::TimedOut;
      break;
    case EEXIST:
      kind = IoKind::AlreadyExists;
      break;
    case ENOENT:
      kind = IoKind::NotFound;
      break;
    case EINTR:
      kind = IoKind::Interrupted;
      break;
    case EINVAL:
      kind = IoKind::InvalidData;
      break;
    default:
      break;
  }
  char buf[256];
  // The returned pointer is used rather than buf, since this form of strerror_r may return text it
  // does not copy into buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{kind, strf("%s (os error %d)", msg, err), err};
}

IoError eof_error() {
  return io_error(IoKind::UnexpectedEof, "failed to fill whole buffer");
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first call only measures the output. ap2 is a copy because this call uses up ap.
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  // Room for the terminator is made, then trimmed. A length of zero or a negative one (an encoding
  // error) gives an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// ---------------------------------------------------------------- randomness

void random_fill(uint8_t* out, size_t n) {
  size_t done = 0;
  // getrandom may return fewer bytes than asked for, so the loop fills the rest. An interrupted
  // call is retried and any other failure is fatal.
  while (done < n) {
    ssize_t r = getrandom(out + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      fatal("the system random generator failed");
    }
    done += static_cast<size_t>(r);
  }
}

std::array<uint8_t, 16> random_bytes16() {
  std::array<uint8_t, 16> b;
  random_fill(b.data(), b.size());
  return b;
}

uint64_t random_u64() {
  uint8_t b[8];
  random_fill(b, 8);
  uint64_t v = 0;
  // Bytes are taken most significant first.
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string uuid_v4_text() {
  auto b = random_bytes16();
  // These set the version nibble to 4 and the top two variant bits to 10, and the 32 hex digits
  // are then split 8-4-4-4-12.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool is_uuid_text(std::string_view text) {
  // Either letter case passes, so uppercase text is accepted even though uuid_v4_text writes
  // lowercase.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// ---------------------------------------------------------------- text

std::string to_hex(const uint8_t* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Bytes> from_hex(std::string_view text) {
  // Odd lengths and any non-hex character give nullopt. Empty text gives empty bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim_name_end(std::string_view text) {
  // Only trailing dots and spaces are removed, for example "a. . " becomes "a" and ". " becomes
  // "".
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == '.' || text[n - 1] == ' ')) --n;
  return std::string(text.substr(0, n));
}

// Needs i < s.size(). The returned length is how many bytes to skip: 1 for a bad lead byte (0x80
// to 0xC1 or 0xF5 and above), and j for a sequence cut short, so "\xE2\x82" at the end gives
// U+FFFD with length 2.
CodePoint decode_utf8(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return {c, 1, true};
  size_t len = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    min = 0x10000;
  }
  if (len == 0) return {0xFFFD, 1, false};
  // These are the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t j = 1; j < len; ++j) {
    if (i + j >= n || (p[i + j] & 0xC0) != 0x80) return {0xFFFD, j, false};
    // Overlong, surrogate and out-of-range forms show at the second byte.
    if (j == 1 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F) ||
                   (c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)))
      return {0xFFFD, 1, false};
    cp = (cp << 6) | (p[i + j] & 0x3F);
  }
  if (cp < min) return {0xFFFD, len, false};
  return {cp, len, true};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One U+FFFD per maximal invalid prefix, as the usual lossy decoders do.
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_utf8(s, i);
    if (c.valid)
      out.append(s.substr(i, c.len));
    else
      out.append("\xEF\xBF\xBD");
    i += c.len;
  }
  return out;
}

// ---------------------------------------------------------------- clocks

int64_t now_ms() {
  using namespace std::chrono;
  // A clock set before the epoch gives 0.
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // Adding can only overflow upward when b is positive, so b's sign picks the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting overflows upward only when b is negative, for example 0 - INT64_MIN gives
  // INT64_MAX.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

uint64_t sat_add_u(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

// ---------------------------------------------------------------- threads

void run_thread_body(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    // A fatal error (or any other failure) ends this thread only.
  }
  // This runs after the catch block has ended, so no exception is being handled and the flag is
  // cleared.
  end_fatal();
}

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Takes ownership of the allocation made in start_pthread, so it is freed whenever the thread's
  // body returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Named from inside, so the name holds before the body's first line runs.
  // Linux limits thread names to 15 bytes plus the terminator.
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  run_thread_body(start->body);
  return nullptr;
}

bool start_pthread(const std::string& name, size_t stack_bytes, std::function<void()> body,
                   bool detached, pthread_t* out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{name, std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The new thread never started, so nothing else holds start and it is freed here.
    delete start;
    return false;
  }
  if (out) *out = tid;
  return true;
}
}  // namespace

bool spawn_thread(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  return start_pthread(name, stack_bytes, std::move(body), true, nullptr);
}

std::optional<JoinableThread> JoinableThread::start(const std::string& name, size_t stack_bytes,
                                                    std::function<void()> body) {
  pthread_t tid;
  if (!start_pthread(name, stack_bytes, std::move(body), false, &tid)) return std::nullopt;
  JoinableThread t;
  t.tid_ = tid;
  t.started_ = true;
  return t;
}

void JoinableThread::join() {
  // Joining twice is harmless because started_ is cleared. Because the destructor joins,
  // destroying a started JoinableThread blocks until its body has returned.
  if (started_) {
    pthread_join(static_cast<pthread_t>(tid_), nullptr);
    started_ = false;
  }
}

JoinableThread::~JoinableThread() {
  join();
}

}  // namespace bramblet
