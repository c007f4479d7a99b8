// The other side of the clipboard in tests: xclip as owner and reader, and a
// small X client of our own that owns the clipboard with chosen targets and
// behaves well or badly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace bramblet::test {

// Starts a program by argument list with stdout into out_file (or
// /dev/null); its pid or -1.
inline pid_t spawn_program(const std::vector<std::string>& args, const std::string& out_file = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for pid up to the limit (then kills it); its exit code or -1.
inline int wait_program(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What a program prints, run to its end (30 s at most); none when it fails.
inline std::optional<std::string> program_output(const std::vector<std::string>& args) {
  TempDir dir;
  std::string out = (dir / "out").string();
  pid_t pid = spawn_program(args, out);
  if (pid < 0 || wait_program(pid, std::chrono::seconds(30)) != 0) return std::nullopt;
  return read_file(out);
}

// What `xclip -o` reads from the clipboard owner for target; none when it
// fails.
inline std::optional<std::string> xclip_read(const std::string& target) {
  return program_output({"xclip", "-selection", "clipboard", "-o", "-t", target});
}

// The current CLIPBOARD owner's targets as xclip lists them.
inline std::string xclip_targets() {
  return xclip_read("TARGETS").value_or("");
}

// xclip owning the clipboard with bytes under one target, until destroyed
// (or until another program takes the clipboard).
class XclipOwner {
 public:
  XclipOwner(const std::string& target, const std::string& bytes) {
    write_file(dir_ / "in", bytes);
    pid_ = spawn_program(
        {"xclip", "-selection", "clipboard", "-t", target, "-quiet", "-i", (dir_ / "in").string()});
    // Ready once it answers.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end &&
           xclip_targets().find(target) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// An X client of the test's own owning the clipboard: it lists the given
// targets (plus extra raw atoms, which it refuses when asked for them) and
// answers them, large data by INCR, or misbehaves.
class FakeOwner {
 public:
  enum class Mode {
    Answer,         // answers TARGETS and each offered target
    Silent,         // never answers anything
    BogusProperty,  // answers TARGETS, then names a property atom that does not exist
    DieMidIncr,     // answers TARGETS, starts INCR for data, then closes its connection
    // Leave the first TARGETS request unanswered until the reader has given
    // up on it and asks for something else, then answer it (with a refusal,
    // or with the list) right before answering the new request.
    LateTargetsRefusal,
    LateTargetsAnswer,
    // Leave the first request for data unanswered until the reader has
    // given up on it; refuse it right before answering the second, or
    // answer it ("STALE", then a pause) before answering the third.
    LateDataRefusal,
    LateDataAnswer,
    // Answers data by INCR and sends a few more bytes after every delete of
    // the property, for good.
    Endless,
    // Answers as Answer, but serves the INCR transfers to one requestor
    // window one at a time, oldest first: a delete of a later transfer's
    // property is not seen.
    OneTransferPerWindow,
    // Answers TARGETS at once and each offered target only after 3 s, as
    // toolkits do that convert (encode a picture) when asked.
    SlowContent,
  };

  FakeOwner(std::vector<std::pair<std::string, std::string>> offers, Mode mode = Mode::Answer,
            std::vector<unsigned long> extra_atoms = {})
      : offers_(std::move(offers)), mode_(mode), extra_(std::move(extra_atoms)) {
    thread_ = std::thread([this] { run(); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeOwner() {
    stop_ = true;
    thread_.join();
  }
  FakeOwner(const FakeOwner&) = delete;
  FakeOwner& operator=(const FakeOwner&) = delete;

  int requests() const { return requests_; }
  // Pieces of data sent after the first answer, all transfers together.
  long pieces() const { return pieces_; }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      ready_ = true;
      return;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom targets = XInternAtom(d, "TARGETS", False);
    Atom incr = XInternAtom(d, "INCR", False);
    std::vector<Atom> atoms;
    for (auto& [name, bytes] : offers_) atoms.push_back(XInternAtom(d, name.c_str(), False));
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    ready_ = true;
    bool closed = false;
    auto write_targets = [&](const XSelectionRequestEvent& rq) {
      std::vector<long> list = {static_cast<long>(targets)};
      for (Atom a : atoms) list.push_back(static_cast<long>(a));
      for (auto a : extra_) list.push_back(static_cast<long>(a));
      XChangeProperty(d, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    };
    auto notify = [&](const XSelectionRequestEvent& rq, Atom property) {
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = rq.requestor;
      reply.selection = rq.selection;
      reply.target = rq.target;
      reply.time = rq.time;
      reply.property = property;
      XSendEvent(d, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    };
    // INCR answers in progress: the next piece goes out when the reader
    // deletes the property.
    struct Outgoing {
      Window requestor;
      Atom prop, type;
      const std::string* data;
      size_t offset;
    };
    std::vector<Outgoing> outgoing;
    constexpr size_t kPiece = 128 * 1024;
    std::optional<XSelectionRequestEvent> overdue;
    bool late = mode_ == Mode::LateTargetsRefusal || mode_ == Mode::LateTargetsAnswer;
    bool late_data = mode_ == Mode::LateDataRefusal || mode_ == Mode::LateDataAnswer;
    int data_requests = 0;
    while (!stop_ && !closed) {
      while (!closed && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
          for (size_t i = 0; i < outgoing.size(); ++i) {
            Outgoing& o = outgoing[i];
            if (o.requestor != ev.xproperty.window) continue;
            if (o.prop != ev.xproperty.atom) {
              if (mode_ == Mode::OneTransferPerWindow) break;
              continue;
            }
            ++pieces_;
            if (mode_ == Mode::Endless) {
              static const char more[] = "endless piece.";
              XChangeProperty(d, o.requestor, o.prop, o.type, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(more), sizeof more - 1);
              XFlush(d);
              break;
            }
            size_t n = std::min(kPiece, o.data->size() - o.offset);
            XChangeProperty(d, o.requestor, o.prop, o.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(o.data->data() + o.offset),
                            static_cast<int>(n));
            XFlush(d);
            o.offset += n;
            if (n == 0) outgoing.erase(outgoing.begin() + static_cast<long>(i));
            break;
          }
          continue;
        }
        if (ev.type != SelectionRequest) continue;
        requests_++;
        XSelectionRequestEvent& rq = ev.xselectionrequest;
        if (mode_ == Mode::Silent) continue;
        if (late && rq.target == targets && requests_ == 1) {
          overdue = rq;
          continue;
        }
        if (overdue && rq.target != targets && late) {
          if (mode_ == Mode::LateTargetsAnswer) write_targets(*overdue);
          notify(*overdue, mode_ == Mode::LateTargetsAnswer ? overdue->property : None);
          overdue.reset();
        }
        if (late_data && rq.target != targets) {
          ++data_requests;
          if (data_requests == 1) {
            overdue = rq;
            continue;
          }
          if (overdue && mode_ == Mode::LateDataRefusal) {
            notify(*overdue, None);
            overdue.reset();
          }
          if (overdue && mode_ == Mode::LateDataAnswer && data_requests == 3) {
            static const char stale[] = "STALE";
            XChangeProperty(d, overdue->requestor, overdue->property, overdue->target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(stale), 5);
            notify(*overdue, overdue->property);
            overdue.reset();
            // The reader sees the late answer before the one it asked for.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }
        if (mode_ == Mode::SlowContent && rq.target != targets)
          std::this_thread::sleep_for(std::chrono::seconds(3));
        Atom property = None;
        if (rq.target == targets) {
          write_targets(rq);
          property = rq.property;
        } else if (mode_ == Mode::BogusProperty) {
          property = 0x3ffffff0;
        } else {
          for (size_t i = 0; i < atoms.size(); ++i) {
            if (atoms[i] != rq.target) continue;
            const std::string& b = offers_[i].second;
            if (mode_ == Mode::DieMidIncr || mode_ == Mode::Endless || b.size() > kPiece) {
              if (mode_ != Mode::DieMidIncr) {
                XSelectInput(d, rq.requestor, PropertyChangeMask);
                outgoing.push_back({rq.requestor, rq.property, atoms[i], &b, 0});
              }
              long size = static_cast<long>(b.size());
              XChangeProperty(d, rq.requestor, rq.property, incr, 32, PropModeReplace,
                              reinterpret_cast<unsigned char*>(&size), 1);
            } else {
              XChangeProperty(d, rq.requestor, rq.property, atoms[i], 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(b.data()),
                              static_cast<int>(b.size()));
            }
            property = rq.property;
          }
        }
        notify(rq, property);
        if (mode_ == Mode::DieMidIncr && property != None && rq.target != targets) {
          XCloseDisplay(d);
          closed = true;
        }
      }
      if (!closed) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 20);
      }
    }
    if (!closed) XCloseDisplay(d);
  }

  std::vector<std::pair<std::string, std::string>> offers_;
  Mode mode_;
  std::vector<unsigned long> extra_;
  std::thread thread_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<long> pieces_{0};
};

// A plain Xlib requestor of the test's own: asks the CLIPBOARD owner for
// targets into properties of its window and reads the answers, INCR
// included, the way other programs paste.
class Requestor {
 public:
  struct Answer {
    Atom type = None;
    int format = 0;
    std::string bytes;        // format 8
    std::vector<long> items;  // format 32
  };

  Requestor() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, w_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    incr_ = atom("INCR");
  }
  ~Requestor() {
    if (d_) XCloseDisplay(d_);
  }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* display() { return d_; }
  Window window() const { return w_; }
  Atom atom(const std::string& name) { return XInternAtom(d_, name.c_str(), False); }

  // A server time: an empty append to a property of the window reports it.
  Time server_time() {
    Atom a = atom("REQUESTOR_STAMP");
    XChangeProperty(d_, w_, a, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    do XWindowEvent(d_, w_, PropertyChangeMask, &ev);
    while (ev.xproperty.atom != a || ev.xproperty.state != PropertyNewValue);
    return ev.xproperty.time;
  }

  void ask(Atom target, Atom prop) {
    XConvertSelection(d_, clipboard_, target, prop, w_, CurrentTime);
    XFlush(d_);
  }
  // The next answer's property (None: refused); none after 5 s of silence.
  std::optional<Atom> answered() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    XEvent ev;
    while (!XCheckTypedWindowEvent(d_, w_, SelectionNotify, &ev)) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ev.xselection.property;
  }
  // One target, asked and read whole; none when refused or unfinished.
  std::optional<Answer> get(Atom target, Atom prop, std::chrono::milliseconds limit) {
    ask(target, prop);
    auto where = answered();
    if (!where || *where == None) return std::nullopt;
    return collect({*where}, limit)[*where];
  }

  // Reads what the owner put into each property, following INCR transfers
  // (all at once) to their empty piece; a transfer unfinished after `limit`
  // gives none.
  std::map<Atom, std::optional<Answer>> collect(const std::vector<Atom>& props,
                                                std::chrono::milliseconds limit) {
    std::map<Atom, std::optional<Answer>> done;
    std::map<Atom, Answer> incr;
    for (Atom p : props) {
      auto a = take(p);
      if (a && a->type == incr_)
        incr[p] = Answer{};
      else
        done[p] = a;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    while (!incr.empty() && std::chrono::steady_clock::now() < end) {
      for (auto it = incr.begin(); it != incr.end();) {
        auto piece = take(it->first);
        if (piece && piece->bytes.empty() && piece->items.empty()) {
          done[it->first] = std::move(it->second);
          it = incr.erase(it);
          continue;
        }
        if (piece) {
          it->second.type = piece->type;
          it->second.format = piece->format;
          it->second.bytes += piece->bytes;
        }
        ++it;
      }
      XEvent ev;  // the notices of our own reads are not needed
      while (XCheckTypedWindowEvent(d_, w_, PropertyNotify, &ev)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& [p, a] : incr) done[p] = std::nullopt;
    return done;
  }

  // The property's value, deleted; none when it is not there.
  std::optional<Answer> take(Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d_, w_, prop, 0, 0x1000000, True, AnyPropertyType, &type, &format,
                                &n, &after, &data);
    std::optional<Answer> a;
    if (rc == Success && type != None) {
      a = Answer{type, format, {}, {}};
      if (format == 32)
        a->items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      else if (format == 8)
        a->bytes.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return a;
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clipboard_ = 0, incr_ = 0;
};

// A small RGBA test picture: a gradient with varying alpha.
inline std::vector<uint8_t> test_pixels(uint32_t w, uint32_t h, uint32_t seed = 0) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      uint32_t v = (x * 7 + y * 13 + seed) * 2654435761u;
      p[0] = static_cast<uint8_t>(x + seed);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(v >> 24);
      p[3] = static_cast<uint8_t>(255 - (x ^ y));
    }
  return px;
}

}  // namespace bramblet::test
