// Our X11 clipboard client: reads the CLIPBOARD selection from its owner,
// offers content as the owner, and watches for owner changes (XFixes).
//
// Each connection belongs to one thread. X11Clipboard runs a thread of its own
// that does all the X work of its connection (requests, and serving our own
// offers to other programs for as long as the connection lives); callers hand
// it jobs and wait. ClipboardWatch is used by the thread that opened it.
// Protocol errors and a lost connection never end the program: they become
// failed results.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bramblet::shell {

using Bytes = std::vector<uint8_t>;

// XInitThreads, once, before any other Xlib call of the process.
void init_x_threads();

// How long an owner may stay silent before a request fails: for its answer
// to TARGETS, and between the pieces of a transfer.
inline constexpr std::chrono::milliseconds kSelectionOwnerTimeout{1000};
// How long an owner may take over its first answer to a request for content
// (text, a picture): toolkits convert only when asked (GTK and Qt encode a
// copied photo as PNG then, which takes seconds) and answer once done.
inline constexpr std::chrono::milliseconds kSelectionAnswerTimeout{20000};
// How long one request may take in all, however steadily its owner sends
// (50 MB from a slow owner fits well inside).
inline constexpr std::chrono::milliseconds kSelectionTransferLimit{30000};

class X11Clipboard {
 public:
  // A connection to `display` (null: $DISPLAY) with its own thread; null when
  // the display cannot be opened. `transfer_limit` bounds each request.
  static std::unique_ptr<X11Clipboard> open(
      const char* display = nullptr,
      std::chrono::milliseconds transfer_limit = kSelectionTransferLimit);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // The bytes of `target` from the CLIPBOARD owner (INCR included). None when
  // there is no owner, it refuses, takes longer than kSelectionAnswerTimeout
  // to answer or stays silent between pieces past kSelectionOwnerTimeout,
  // takes longer than the transfer limit, answers with more than max_bytes,
  // or the connection fails.
  std::optional<Bytes> request(const std::string& target, size_t max_bytes);
  // The offered targets by name, meta targets (TARGETS, TIMESTAMP, MULTIPLE,
  // ...) left out; an atom whose name cannot be had gives "". None as for
  // request, but an owner that does not answer within
  // kSelectionOwnerTimeout gives none: owners answer it from what they hold.
  std::optional<std::vector<std::string>> targets();
  // Makes this connection the CLIPBOARD owner, serving `data` under `target`
  // (INCR for large data; TEXT too for UTF8_STRING) besides TARGETS,
  // TIMESTAMP and MULTIPLE; false when ownership could not be taken.
  bool offer(const std::string& target, Bytes data);

  // False once the connection to the X server is lost.
  bool alive() const;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Notifications of CLIPBOARD owner changes through XFixes (new owner, owner
// window destroyed, owner client closed).
class ClipboardWatch {
 public:
  // The connection, the default screen, XFixes 5.0 and the subscription on
  // the root window; an error text when any of them fails.
  static std::variant<std::unique_ptr<ClipboardWatch>, std::string> open(
      const char* display = nullptr);
  ~ClipboardWatch();
  ClipboardWatch(const ClipboardWatch&) = delete;
  ClipboardWatch& operator=(const ClipboardWatch&) = delete;

  enum class Event { Nothing, SelectionChanged, Other };
  // At most one pending event, without waiting; an error text once the
  // connection is lost.
  std::variant<Event, std::string> poll();

  struct Impl;

 private:
  explicit ClipboardWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bramblet::shell
