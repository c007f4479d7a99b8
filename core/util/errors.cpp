/*
 * Marks the calling thread as failing fatally whenever a Fatal is built or copied, lets
 * fatal_pending read that mark and end_fatal clear it, and builds IoError values, mapping errno to
 * an IoKind and formatting its text.
 */
#include "core/util/errors.h"

#include <errno.h>
#include <string.h>

#include "core/util/text.h"

namespace bramblet {

namespace {
// Per thread, so only a Fatal made on this thread makes fatal_pending true here.
thread_local bool t_fatal_pending = false;
}  // namespace

Fatal::Fatal(const std::string& text) : std::runtime_error(text) {
  t_fatal_pending = true;
}

Fatal::Fatal(const Fatal& other) noexcept : std::runtime_error(other) {
  // The copy sets the mark too, as a thrown exception may be copied while it is thrown or caught.
  t_fatal_pending = true;
}

void fatal(const std::string& text) {
  throw Fatal(text);
}

bool fatal_pending() noexcept {
  return t_fatal_pending;
}

void end_fatal() noexcept {
  // Inside a catch block current_exception is non-null, so the mark lasts until the handler has
  // finished.
  if (std::uncaught_exceptions() == 0 && !std::current_exception()) t_fatal_pending = false;
}

IoError io_error(IoKind kind, std::string text) {
  return IoError{kind, std::move(text), 0};
}

IoError os_error(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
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
    // Any other errno keeps IoKind::Other but still keeps its code in os_code.
    default:
      break;
  }
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return IoError{kind, strf("%s (os error %d)", msg, err), err};
}

IoError eof_error() {
  return io_error(IoKind::UnexpectedEof, "failed to fill whole buffer");
}

}  // namespace bramblet
