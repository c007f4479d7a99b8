#include "app/shell/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// Xlib last: its macros (None, Bool, Status...) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace bramblet::shell {

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ handlers

// Xlib's handlers are process-wide. Ours count errors on our connections and
// mark a lost one dead; errors on anybody else's connection go to whoever
// handled them before (GDK ignores errors on displays it did not open).
struct DisplayState {
  std::atomic<bool> dead{false};
  std::atomic<unsigned long> errors{0};
};

// Never destroyed: connection threads may still run while the process exits.
std::mutex g_displays_mu;
std::map<Display*, DisplayState*>& g_displays = *new std::map<Display*, DisplayState*>;
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io_error = nullptr;

DisplayState* ours(Display* d) {
  std::lock_guard lk(g_displays_mu);
  auto it = g_displays.find(d);
  return it == g_displays.end() ? nullptr : it->second;
}

int on_x_error(Display* d, XErrorEvent* e) {
  if (DisplayState* st = ours(d)) {
    st->errors++;
    return 0;
  }
  return g_prev_error ? g_prev_error(d, e) : 0;
}

int on_x_io_error(Display* d) {
  if (DisplayState* st = ours(d)) {
    st->dead = true;
    return 0;
  }
  return g_prev_io_error ? g_prev_io_error(d) : 0;
}

void on_x_io_exit(Display*, void* data) {
  // Returning keeps the process alive; the connection stays dead.
  static_cast<DisplayState*>(data)->dead = true;
}

Display* open_display(const char* name, DisplayState* st) {
  init_x_threads();
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    g_prev_error = XSetErrorHandler(on_x_error);
    g_prev_io_error = XSetIOErrorHandler(on_x_io_error);
  });
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  {
    std::lock_guard lk(g_displays_mu);
    g_displays[d] = st;
  }
  XSetIOErrorExitHandler(d, on_x_io_exit, st);
  return d;
}

void close_display(Display* d, DisplayState* st) {
  // A dead connection is left as it is: closing it would only reach the
  // lost socket again.
  if (!st->dead) XCloseDisplay(d);
  std::lock_guard lk(g_displays_mu);
  g_displays.erase(d);
}

}  // namespace

void init_x_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

// ------------------------------------------------------------ clipboard

struct X11Clipboard::Impl {
  // A job runs on the connection's thread; false: the connection is gone and
  // the job must only report failure.
  using Job = std::function<void(bool live)>;

  struct Reply {
    Bytes data;  // format 32 items packed as 4-byte values
    Atom type = 0;
    int format = 8;
  };
  using Done = std::function<void(std::optional<Reply>)>;

  struct Read {
    Atom target = 0;
    Atom prop = 0;
    // The owner when the read began: the window whose end frees the
    // property should the read be given up on.
    Window owner = 0;
    // The server time the request carries, and with it every answer to it;
    // none until the stamp for it arrived.
    std::optional<Time> time;
    size_t max = 0;
    // Waiting for an earlier transfer from its owner to end before its
    // request goes out.
    bool held = false;
    bool incr = false;
    Reply reply;
    // The next answer or piece is due by `deadline`, never later than
    // `give_up`, the end of the whole transfer.
    Clock::time_point deadline, give_up;
    Done done;
  };
  // A property whose read was given up on while its owner may still write
  // into it. No other read uses it until that owner is done with it or its
  // window is gone: owners that never give up (they send the next piece
  // whenever the property is deleted) would otherwise write into a later
  // read.
  struct Abandoned {
    enum class State {
      Unanswered,  // the request went out and no answer has come
      Draining,    // an INCR transfer goes on: each piece is thrown away
      Parked,      // a transfer past its drain time: its piece stays, so the owner waits
    };
    Atom prop = 0;
    Window owner = 0;
    Atom target = 0;
    Time time = 0;
    State state = State::Unanswered;
    Clock::time_point drain_until;
  };
  struct Offer {
    Atom target = 0;
    std::shared_ptr<const Bytes> data;
    Time time = 0;  // when we took the clipboard for it
  };
  // An INCR answer in progress to another program.
  struct Outgoing {
    Window requestor = 0;
    Atom prop = 0;
    Atom type = 0;
    std::shared_ptr<const Bytes> data;
    size_t offset = 0;
    Clock::time_point deadline;
  };

  static constexpr size_t kMaxOutgoing = 16;
  static constexpr std::chrono::seconds kOutgoingTimeout{10};
  static constexpr size_t kMaxTargets = 4096;
  // Pairs of a MULTIPLE request answered at most.
  static constexpr long kMaxPairs = 1024;
  // Properties made for requests at most (each is an atom on the server
  // for good); while all are in use or abandoned, reads are refused.
  static constexpr unsigned kMaxProps = 64;
  static constexpr int kEventBatch = 64;
  // How often a held read looks whether the clipboard changed owner.
  static constexpr std::chrono::milliseconds kHoldCheck{100};

  DisplayState st;
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, targets_atom = 0, incr = 0, timestamp = 0, multiple = 0, save_targets = 0,
       delete_atom = 0, insert_selection = 0, insert_property = 0, stamp = 0, text = 0,
       utf8_string = 0, atom_pair = 0;
  std::chrono::milliseconds transfer_limit = kSelectionTransferLimit;
  // Properties that answers arrive in (made when first needed): free ones,
  // and those of reads given up on.
  std::vector<Atom> idle_props;
  std::vector<Abandoned> abandoned;
  unsigned made_props = 0;
  size_t chunk = 0;
  int wake[2] = {-1, -1};
  std::thread thread;

  std::mutex mu;
  std::deque<Job> jobs;
  bool stopping = false;
  bool closed = false;

  // Thread side.
  std::optional<Read> read;
  struct Pending {
    Atom target;
    size_t max;
    Done done;
  };
  std::deque<Pending> waiting_reads;
  std::optional<Offer> offer;
  std::vector<Outgoing> outgoing;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lk(mu);
        stopping = true;
      }
      poke();
      thread.join();
    }
    if (dpy) close_display(dpy, &st);
    for (int fd : wake)
      if (fd >= 0) close(fd);
  }

  void poke() {
    char b = 1;
    (void)!write(wake[1], &b, 1);
  }

  bool post(Job job) {
    {
      std::lock_guard lk(mu);
      if (closed) return false;
      jobs.push_back(std::move(job));
    }
    poke();
    return true;
  }

  // ---- the thread

  void loop() {
    while (!st.dead) {
      std::deque<Job> todo;
      bool stop;
      {
        std::lock_guard lk(mu);
        todo.swap(jobs);
        stop = stopping;
      }
      for (auto& j : todo) j(!st.dead);
      if (stop || st.dead) break;
      // A batch of events at a time: an owner that keeps sending must not
      // keep the jobs waiting.
      for (int n = 0; n < kEventBatch && !st.dead && XPending(dpy) > 0; ++n) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (!st.dead) handle(ev);
      }
      if (st.dead) break;
      expire();
      // Never XFlush here: Xlib's flush also reads what has arrived into its
      // queue, where the poll below cannot see it, and an owner's answer
      // would wait out the time limit. XPending flushes too, and counts what
      // it read.
      if (XPending(dpy) > 0) continue;
      if (st.dead) break;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
      (void)poll(fds, 2, next_timeout_ms());
      if (fds[1].revents) {
        char buf[64];
        while (read_wake(buf, sizeof buf) > 0) {
        }
      }
    }
    // Whatever is still waiting fails.
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    if (read) {
      Done done = std::move(read->done);
      read.reset();
      done(std::nullopt);
    }
    for (auto& w : waiting_reads) w.done(std::nullopt);
    waiting_reads.clear();
    std::deque<Job> rest;
    {
      std::lock_guard lk(mu);
      rest.swap(jobs);
    }
    for (auto& j : rest) j(false);
  }

  ssize_t read_wake(char* buf, size_t n) { return ::read(wake[0], buf, n); }

  int next_timeout_ms() {
    auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(5);
    if (read) next = std::min(next, read->deadline);
    for (auto& o : outgoing) next = std::min(next, o.deadline);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 5000));
  }

  void expire() {
    auto now = Clock::now();
    if (read && read->held)
      request_or_hold();
    else if (read && now >= read->deadline)
      give_up_read();
    std::erase_if(outgoing, [&](const Outgoing& o) { return now >= o.deadline; });
  }

  // Our interest in another program's window: its property deletes while an
  // INCR answer to it is under way, its end while it owns an abandoned
  // property of ours. A window whose transfer timed out, or whose abandoned
  // properties were freed, is left as it is: it may be gone.
  void listen(Window w) {
    if (w == win || w == None) return;
    long mask = NoEventMask;
    if (std::any_of(outgoing.begin(), outgoing.end(),
                    [&](const Outgoing& o) { return o.requestor == w; }))
      mask |= PropertyChangeMask;
    if (std::any_of(abandoned.begin(), abandoned.end(),
                    [&](const Abandoned& a) { return a.owner == w; }))
      mask |= StructureNotifyMask;
    XSelectInput(dpy, w, mask);
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionNotify:
        on_selection_notify(ev.xselection);
        break;
      case PropertyNotify:
        on_property(ev.xproperty);
        break;
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        // The notice may be older than our newest take (another program took
        // the clipboard just before we did): the offer goes only when the
        // clipboard is really no longer ours.
        if (offer && ev.xselectionclear.window == win &&
            ev.xselectionclear.selection == clipboard && XGetSelectionOwner(dpy, clipboard) != win)
          offer.reset();
        break;
      case DestroyNotify:
        owner_gone(ev.xdestroywindow.window);
        break;
      default:
        break;
    }
  }

  // ---- reading

  // What taking a property came to.
  enum class Taken {
    Whole,     // read whole and deleted
    Missing,   // not there
    TooLarge,  // over the limit: deleted unread (the type read is kept)
    Failed,    // the read itself failed: what the property held is not known
  };

  // Reads the whole property `prop` (in 4 MiB pieces) into `r` and deletes
  // it. Only the status of our own request counts: errors that come back
  // meanwhile belong to earlier requests (a piece for a requestor window
  // that has just gone, say) and say nothing about this one.
  Taken take_property(Atom prop, size_t max, Reply& r) {
    long offset = 0;
    for (;;) {
      Atom type = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      int rc = XGetWindowProperty(dpy, win, prop, offset, 1 << 20, True, AnyPropertyType, &type,
                                  &format, &n, &after, &data);
      if (rc != Success || type == None) {
        if (data) XFree(data);
        XDeleteProperty(dpy, win, prop);
        return rc != Success ? Taken::Failed : Taken::Missing;
      }
      r.type = type;
      r.format = format;
      size_t unit = format == 32 ? 4 : format == 16 ? 2 : 1;
      bool fits = n <= max / unit && r.data.size() <= max - n * unit;
      if (fits) {
        try {
          if (format == 32) {
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < n; ++i) {
              uint32_t v = static_cast<uint32_t>(items[i]);
              r.data.insert(r.data.end(), reinterpret_cast<uint8_t*>(&v),
                            reinterpret_cast<uint8_t*>(&v) + 4);
            }
          } else if (format == 16) {
            const short* items = reinterpret_cast<const short*>(data);
            for (unsigned long i = 0; i < n; ++i) {
              uint16_t v = static_cast<uint16_t>(items[i]);
              r.data.insert(r.data.end(), reinterpret_cast<uint8_t*>(&v),
                            reinterpret_cast<uint8_t*>(&v) + 2);
            }
          } else {
            r.data.insert(r.data.end(), data, data + n);
          }
        } catch (const std::bad_alloc&) {
          fits = false;
        }
      }
      if (data) XFree(data);
      if (!fits) {
        XDeleteProperty(dpy, win, prop);
        return Taken::TooLarge;
      }
      if (after == 0) return Taken::Whole;
      offset += static_cast<long>(n * unit / 4);
    }
  }

  void begin_read(Atom target, size_t max, Done done) {
    if (read) {
      waiting_reads.push_back({target, max, std::move(done)});
      return;
    }
    Window owner = XGetSelectionOwner(dpy, clipboard);
    if (owner == None || st.dead) return done(std::nullopt);
    if (owner == win) return done(answer_locally(target, max));
    Atom prop = take_prop();
    if (prop == None || st.dead) return done(std::nullopt);
    Read r;
    r.target = target;
    r.prop = prop;
    r.owner = owner;
    r.max = max;
    r.done = std::move(done);
    read = std::move(r);
    request_or_hold();
  }

  // Owners may serve one transfer to a window at a time: GTK ignores the
  // deletes of a later transfer until the earlier one ends, xclip drops
  // requests while it sends. So while an earlier transfer from the read's
  // owner is being drained (within the drain's time, and while that window
  // still owns the clipboard), the read is held; its request goes out, and
  // its time limits start, once the drain is over.
  void request_or_hold() {
    auto now = Clock::now();
    auto draining_from = [&](Window owner) {
      return std::any_of(abandoned.begin(), abandoned.end(), [&](const Abandoned& a) {
        return a.owner == owner && a.state == Abandoned::State::Draining && now < a.drain_until;
      });
    };
    if (read->held) {
      if (now < read->deadline && draining_from(read->owner)) return;
      // Every kHoldCheck, and when the read goes out: the clipboard may
      // have changed owner meanwhile, and the request goes to the owner now.
      read->owner = XGetSelectionOwner(dpy, clipboard);
    }
    if (draining_from(read->owner) && !st.dead) {
      read->held = true;
      read->deadline = now + kHoldCheck;
      return;
    }
    read->held = false;
    read->give_up = now + transfer_limit;
    // TARGETS is answered from what the owner holds; content may first be
    // converted (a picture encoded) and is worth a longer wait.
    await_owner(read->target == targets_atom ? kSelectionOwnerTimeout : kSelectionAnswerTimeout);
    XDeleteProperty(dpy, win, read->prop);
    // The request goes out with a server time of its own, so that its
    // answers can be told from late answers to earlier requests.
    ask_time();
    XFlush(dpy);
  }

  // The owner's next answer or piece is due within `wait` (the next piece:
  // the owner time limit), and never after the end of the whole transfer.
  void await_owner(std::chrono::milliseconds wait = kSelectionOwnerTimeout) {
    read->deadline = std::min(Clock::now() + wait, read->give_up);
  }

  // Asks the server for its time the usual way: an empty append to a
  // property of ours reports it in a PropertyNotify.
  void ask_time() { XChangeProperty(dpy, win, stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0); }

  void convert_with(Time time) {
    read->time = time;
    // We may have taken the clipboard since the read began; the request
    // would come back to this thread, so the answer is given here.
    if (offer && XGetSelectionOwner(dpy, clipboard) == win)
      return finish_read(answer_locally(read->target, read->max));
    XConvertSelection(dpy, clipboard, read->target, read->prop, win, time);
    XFlush(dpy);
  }

  // A free property for a read; None when the server makes no more atoms,
  // or when every one we may make is held by a read given up on.
  Atom take_prop() {
    if (idle_props.empty()) {
      if (made_props >= kMaxProps) return None;
      std::string name = "BRAMBLET_SEL" + std::to_string(made_props);
      Atom a = XInternAtom(dpy, name.c_str(), False);
      if (a != None) ++made_props;
      return a;
    }
    Atom a = idle_props.back();
    idle_props.pop_back();
    return a;
  }

  // The read fails; its owner may still write into its property, which is
  // kept from later reads until that owner is done with it or gone.
  void give_up_read() {
    if (!read->time) return finish_read(std::nullopt);  // no request went out
    Abandoned a;
    a.prop = read->prop;
    a.owner = read->owner;
    a.target = read->target;
    a.time = *read->time;
    if (read->incr) start_draining(a);
    Done done = std::move(read->done);
    read.reset();
    abandoned.push_back(a);
    watch_owner(a.owner);
    done(std::nullopt);
    start_next();
  }

  // Tells us when the owner's window ends; an owner already gone frees its
  // properties at once.
  void watch_owner(Window owner) {
    listen(owner);
    Window root;
    int x, y;
    unsigned w, h, border, depth;
    if (!XGetGeometry(dpy, owner, &root, &x, &y, &w, &h, &border, &depth)) owner_gone(owner);
  }

  void owner_gone(Window owner) {
    std::erase_if(abandoned, [&](const Abandoned& a) {
      if (a.owner != owner) return false;
      idle_props.push_back(a.prop);
      return true;
    });
  }

  void free_abandoned(std::vector<Abandoned>::iterator it) {
    idle_props.push_back(it->prop);
    abandoned.erase(it);
  }

  // The type and size of one of our properties, left in place; type None
  // when it is not there.
  std::pair<Atom, unsigned long> peek_property(Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, size = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, win, prop, 0, 0, False, AnyPropertyType, &type, &format, &n, &size,
                           &data) != Success)
      type = None;
    if (data) XFree(data);
    return {type, size};
  }

  // A late answer or refusal to a read given up on: the owner is done with
  // its property, or goes on with an INCR transfer we drain.
  void on_late_answer(const XSelectionEvent& ev) {
    auto it = std::find_if(abandoned.begin(), abandoned.end(), [&](const Abandoned& a) {
      if (a.state != Abandoned::State::Unanswered || ev.target != a.target) return false;
      if (ev.property == None) return ev.time == a.time;
      return ev.property == a.prop && (ev.time == a.time || ev.time == CurrentTime);
    });
    if (it == abandoned.end()) return;
    bool pieces_follow = ev.property != None && peek_property(it->prop).first == incr;
    // Deleting a value is done with it; deleting an INCR start asks for the
    // pieces.
    XDeleteProperty(dpy, win, it->prop);
    if (pieces_follow)
      start_draining(*it);
    else
      free_abandoned(it);
  }

  void start_draining(Abandoned& a) {
    a.state = Abandoned::State::Draining;
    a.drain_until = Clock::now() + transfer_limit;
  }

  // A piece of an abandoned INCR transfer: thrown away, which asks for the
  // next, until the empty piece ends it. Past its drain time the piece is
  // left in place, so the owner waits rather than sends on for good.
  void drain(std::vector<Abandoned>::iterator it) {
    auto [type, size] = peek_property(it->prop);
    if (type == None) return;
    if (size == 0) {
      XDeleteProperty(dpy, win, it->prop);
      return free_abandoned(it);
    }
    if (Clock::now() >= it->drain_until) {
      it->state = Abandoned::State::Parked;
      return;
    }
    XDeleteProperty(dpy, win, it->prop);
  }

  // Our own offer, without a round trip through the server (the thread that
  // would answer is this one).
  std::optional<Reply> answer_locally(Atom target, size_t max) {
    if (!offer) return std::nullopt;
    Reply r;
    if (auto items = meta_answer(target)) {
      r.type = items->first;
      r.format = 32;
      for (long item : items->second) {
        uint32_t v = static_cast<uint32_t>(item);
        r.data.insert(r.data.end(), reinterpret_cast<uint8_t*>(&v),
                      reinterpret_cast<uint8_t*>(&v) + 4);
      }
      return r.data.size() <= max ? std::optional(std::move(r)) : std::nullopt;
    }
    if (data_type(target) == None || offer->data->size() > max) return std::nullopt;
    r.type = offer->target;
    r.data = *offer->data;
    return r;
  }

  // Ends the read, its owner done with its property (it answered, refused,
  // or sent a value over the limit whole), and starts the next waiting one.
  void finish_read(std::optional<Reply> reply) {
    if (read) {
      idle_props.push_back(read->prop);
      Done done = std::move(read->done);
      read.reset();
      done(std::move(reply));
    }
    start_next();
  }

  void start_next() {
    while (!read && !waiting_reads.empty() && !st.dead) {
      Pending next = std::move(waiting_reads.front());
      waiting_reads.pop_front();
      begin_read(next.target, next.max, std::move(next.done));
    }
  }

  void on_selection_notify(const XSelectionEvent& ev) {
    if (ev.requestor != win || ev.selection != clipboard) return;
    // An owner may still answer a request that timed out, after the next
    // one went out: an answer counts only when it carries the time of the
    // read's own request (or no time at all, from owners that never give
    // one back), and a value only in that read's property.
    if (!read || !read->time || ev.target != read->target ||
        (ev.time != *read->time && ev.time != CurrentTime) ||
        (ev.property != None && ev.property != read->prop))
      return on_late_answer(ev);
    if (ev.property == None) return finish_read(std::nullopt);
    Reply r;
    switch (take_property(read->prop, read->max, r)) {
      case Taken::Whole:
        if (r.type != incr) return finish_read(std::move(r));
        // Taking the property told the owner to start sending pieces.
        read->incr = true;
        return await_owner();
      case Taken::Missing:
        return finish_read(std::nullopt);
      case Taken::TooLarge:
        // A value over the limit is not read, and the owner is done with
        // the property. An INCR start deleted all the same asked for pieces:
        // the transfer is given up and drained like any other.
        if (r.type != incr) return finish_read(std::nullopt);
        read->incr = true;
        return give_up_read();
      case Taken::Failed:
        // Whether the owner is done with the property is not known.
        return give_up_read();
    }
  }

  void on_property(const XPropertyEvent& ev) {
    if (ev.window == win) {
      if (ev.atom == stamp) {
        if (read && !read->held && !read->time && ev.state == PropertyNewValue)
          convert_with(ev.time);
        return;
      }
      if (ev.state != PropertyNewValue) return;
      if (!read || !read->incr || ev.atom != read->prop) {
        auto it = std::find_if(abandoned.begin(), abandoned.end(), [&](const Abandoned& a) {
          return a.prop == ev.atom && a.state == Abandoned::State::Draining;
        });
        if (it != abandoned.end()) drain(it);
        return;
      }
      size_t room = read->max - read->reply.data.size();
      Reply piece;
      if (take_property(read->prop, room, piece) != Taken::Whole) return give_up_read();
      if (piece.data.empty()) {
        Reply whole = std::move(read->reply);
        return finish_read(std::move(whole));
      }
      read->reply.type = piece.type;
      read->reply.format = piece.format;
      read->reply.data.insert(read->reply.data.end(), piece.data.begin(), piece.data.end());
      return await_owner();
    }
    if (ev.state != PropertyDelete) return;
    for (size_t i = 0; i < outgoing.size(); ++i) {
      Outgoing& o = outgoing[i];
      if (o.requestor != ev.window || o.prop != ev.atom) continue;
      size_t n = std::min(chunk, o.data->size() - o.offset);
      XChangeProperty(dpy, o.requestor, o.prop, o.type, 8, PropModeReplace,
                      o.data->data() + o.offset, static_cast<int>(n));
      o.offset += n;
      o.deadline = Clock::now() + kOutgoingTimeout;
      if (n == 0) {
        Window requestor = o.requestor;
        outgoing.erase(outgoing.begin() + static_cast<long>(i));
        listen(requestor);  // other transfers to that window may go on
      }
      return;
    }
  }

  // ---- serving our offer

  // The targets answered with a list of 32-bit items (type and items) for
  // our offer: the target list and the time we took the clipboard.
  std::optional<std::pair<Atom, std::vector<long>>> meta_answer(Atom target) {
    if (target == targets_atom) {
      std::vector<long> list = {static_cast<long>(targets_atom), static_cast<long>(timestamp),
                                static_cast<long>(multiple), static_cast<long>(offer->target)};
      if (offer->target == utf8_string) list.push_back(static_cast<long>(text));
      return std::pair(XA_ATOM, std::move(list));
    }
    if (target == timestamp)
      return std::pair(XA_INTEGER, std::vector<long>{static_cast<long>(offer->time)});
    return std::nullopt;
  }

  // The type our data goes out as for `target`: the offer's own target, and
  // TEXT as UTF-8 text when that is what we offer; None when not offered.
  Atom data_type(Atom target) {
    if (target == offer->target || (target == text && offer->target == utf8_string))
      return offer->target;
    return None;
  }

  // Puts the answer for `target` into `prop` of the requestor (large data:
  // starts an INCR transfer); false when it is refused.
  bool convert(Window requestor, Atom target, Atom prop) {
    if (auto items = meta_answer(target)) {
      XChangeProperty(dpy, requestor, prop, items->first, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(items->second.data()),
                      static_cast<int>(items->second.size()));
      return true;
    }
    Atom type = data_type(target);
    if (type == None) return false;
    const Bytes& d = *offer->data;
    if (d.size() <= chunk) {
      static const uint8_t empty = 0;
      XChangeProperty(dpy, requestor, prop, type, 8, PropModeReplace, d.empty() ? &empty : d.data(),
                      static_cast<int>(d.size()));
      return true;
    }
    std::erase_if(outgoing,
                  [&](const Outgoing& o) { return o.requestor == requestor && o.prop == prop; });
    if (outgoing.size() >= kMaxOutgoing) {
      listen(requestor);
      return false;
    }
    outgoing.push_back({requestor, prop, type, offer->data, 0, Clock::now() + kOutgoingTimeout});
    listen(requestor);
    long size = static_cast<long>(std::min<size_t>(d.size(), 0x7fffffff));
    XChangeProperty(dpy, requestor, prop, incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    return true;
  }

  // MULTIPLE: the requestor's property holds (target, property) pairs; each
  // is answered as if asked alone, and a pair refused gets None for its
  // property. False for a list that is missing, of the wrong type or odd.
  bool convert_multiple(Window requestor, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy, requestor, prop, 0, kMaxPairs * 2, False, atom_pair, &type,
                                &format, &n, &after, &data);
    std::vector<long> pairs;
    if (rc == Success && type == atom_pair && format == 32 && after == 0 && n > 0 && n % 2 == 0) {
      const long* items = reinterpret_cast<const long*>(data);
      pairs.assign(items, items + n);
    }
    if (data) XFree(data);
    if (pairs.empty()) return false;
    for (size_t i = 0; i < pairs.size(); i += 2) {
      Atom target = static_cast<Atom>(pairs[i]), into = static_cast<Atom>(pairs[i + 1]);
      if (into == None || target == multiple || !convert(requestor, target, into))
        pairs[i + 1] = None;
    }
    XChangeProperty(dpy, requestor, prop, atom_pair, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  void serve(const XSelectionRequestEvent& rq) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = None;
    if (offer && rq.selection == clipboard && rq.owner == win) {
      if (rq.target == multiple) {
        if (rq.property != None && convert_multiple(rq.requestor, rq.property))
          reply.property = rq.property;
      } else {
        Atom prop = rq.property != None ? rq.property : rq.target;
        if (convert(rq.requestor, rq.target, prop)) reply.property = prop;
      }
    }
    XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // A server time of our own, waited for. A read waiting for its stamp may
  // get the next one instead; any time taken before its request does.
  std::optional<Time> server_time() {
    ask_time();
    XSync(dpy, False);
    XEvent ev;
    auto is_stamp = [](Display*, XEvent* e, XPointer self) -> Bool {
      auto* impl = reinterpret_cast<Impl*>(self);
      return e->type == PropertyNotify && e->xproperty.window == impl->win &&
             e->xproperty.atom == impl->stamp && e->xproperty.state == PropertyNewValue;
    };
    if (st.dead || !XCheckIfEvent(dpy, &ev, is_stamp, reinterpret_cast<XPointer>(this)))
      return std::nullopt;
    return ev.xproperty.time;
  }

  bool take_ownership(const std::string& target, Bytes data) {
    auto time = server_time();
    if (!time) return false;
    offer = Offer{XInternAtom(dpy, target.c_str(), False),
                  std::make_shared<const Bytes>(std::move(data)), *time};
    XSetSelectionOwner(dpy, clipboard, win, *time);
    if (XGetSelectionOwner(dpy, clipboard) != win || st.dead) {
      offer.reset();
      return false;
    }
    return true;
  }

  std::optional<std::vector<std::string>> target_names(const Reply& r) {
    if (r.format != 32) return std::nullopt;
    std::vector<Atom> atoms;
    for (size_t i = 0; i + 4 <= r.data.size(); i += 4) {
      uint32_t v;
      std::memcpy(&v, r.data.data() + i, 4);
      Atom a = v;
      if (a == None || a == targets_atom || a == timestamp || a == multiple || a == save_targets ||
          a == delete_atom || a == insert_selection || a == insert_property)
        continue;
      atoms.push_back(a);
    }
    std::vector<std::string> names(atoms.size());
    if (atoms.empty()) return names;
    std::vector<char*> raw(atoms.size(), nullptr);
    // Atoms unknown to the server give an error each and no name.
    XGetAtomNames(dpy, atoms.data(), static_cast<int>(atoms.size()), raw.data());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i]) {
        names[i] = raw[i];
        XFree(raw[i]);
      }
    }
    if (st.dead) return std::nullopt;
    return names;
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

std::unique_ptr<X11Clipboard> X11Clipboard::open(const char* display,
                                                 std::chrono::milliseconds transfer_limit) {
  auto impl = std::make_unique<Impl>();
  impl->transfer_limit = transfer_limit;
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  Display* d = open_display(display, &impl->st);
  if (!d) return nullptr;
  impl->dpy = d;
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, impl->win, PropertyChangeMask);
  const char* names[] = {"CLIPBOARD",       "TARGETS",        "INCR",   "TIMESTAMP",
                         "MULTIPLE",        "SAVE_TARGETS",   "DELETE", "INSERT_SELECTION",
                         "INSERT_PROPERTY", "BRAMBLET_STAMP", "TEXT",   "UTF8_STRING",
                         "ATOM_PAIR"};
  constexpr int kAtoms = sizeof names / sizeof names[0];
  Atom atoms[kAtoms];
  if (!XInternAtoms(d, const_cast<char**>(names), kAtoms, False, atoms) || impl->st.dead)
    return nullptr;
  impl->clipboard = atoms[0];
  impl->targets_atom = atoms[1];
  impl->incr = atoms[2];
  impl->timestamp = atoms[3];
  impl->multiple = atoms[4];
  impl->save_targets = atoms[5];
  impl->delete_atom = atoms[6];
  impl->insert_selection = atoms[7];
  impl->insert_property = atoms[8];
  impl->stamp = atoms[9];
  impl->text = atoms[10];
  impl->utf8_string = atoms[11];
  impl->atom_pair = atoms[12];
  // Pieces well inside one request, so no client needs big requests.
  size_t max_request = static_cast<size_t>(XMaxRequestSize(d)) * 4;
  impl->chunk = std::min<size_t>(256 * 1024, max_request > 4096 ? max_request - 1024 : 3072);
  XSync(d, False);
  if (impl->st.dead) return nullptr;
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->loop(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

std::optional<Bytes> X11Clipboard::request(const std::string& target, size_t max_bytes) {
  std::promise<std::optional<Bytes>> p;
  auto f = p.get_future();
  Impl* impl = impl_.get();
  bool posted = impl->post([impl, &p, target, max_bytes](bool live) {
    if (!live) return p.set_value(std::nullopt);
    Atom t = XInternAtom(impl->dpy, target.c_str(), False);
    impl->begin_read(t, max_bytes, [&p](std::optional<Impl::Reply> r) {
      if (!r || r->format != 8) return p.set_value(std::nullopt);
      p.set_value(std::move(r->data));
    });
  });
  if (!posted) return std::nullopt;
  return f.get();
}

std::optional<std::vector<std::string>> X11Clipboard::targets() {
  std::promise<std::optional<std::vector<std::string>>> p;
  auto f = p.get_future();
  Impl* impl = impl_.get();
  bool posted = impl->post([impl, &p](bool live) {
    if (!live) return p.set_value(std::nullopt);
    impl->begin_read(impl->targets_atom, Impl::kMaxTargets * 4,
                     [impl, &p](std::optional<Impl::Reply> r) {
                       if (!r) return p.set_value(std::nullopt);
                       p.set_value(impl->target_names(*r));
                     });
  });
  if (!posted) return std::nullopt;
  return f.get();
}

bool X11Clipboard::offer(const std::string& target, Bytes data) {
  std::promise<bool> p;
  auto f = p.get_future();
  Impl* impl = impl_.get();
  bool posted = impl->post([impl, &p, &target, &data](bool live) {
    p.set_value(live && impl->take_ownership(target, std::move(data)));
  });
  if (!posted) return false;
  return f.get();
}

bool X11Clipboard::alive() const {
  return !impl_->st.dead;
}

// ------------------------------------------------------------ watch

struct ClipboardWatch::Impl {
  DisplayState st;
  Display* dpy = nullptr;
  int event_base = 0;
  ~Impl() {
    if (dpy) close_display(dpy, &st);
  }
};

ClipboardWatch::ClipboardWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClipboardWatch::~ClipboardWatch() = default;

std::variant<std::unique_ptr<ClipboardWatch>, std::string> ClipboardWatch::open(
    const char* display) {
  auto impl = std::make_unique<Impl>();
  Display* d = open_display(display, &impl->st);
  if (!d) return std::string("cannot open the X display");
  impl->dpy = d;
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  if (ScreenCount(d) < 1) return std::string("the X display has no screen");
  Window root = RootWindow(d, DefaultScreen(d));
  int error_base = 0;
  if (!XFixesQueryExtension(d, &impl->event_base, &error_base))
    return std::string("the X server has no XFIXES extension");
  int major = 5, minor = 0;
  if (!XFixesQueryVersion(d, &major, &minor))
    return std::string("the X server has no XFIXES extension");
  unsigned long errors = impl->st.errors;
  XFixesSelectSelectionInput(d, root, clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  if (impl->st.dead || impl->st.errors != errors)
    return std::string("the X server refused the clipboard subscription");
  return std::unique_ptr<ClipboardWatch>(new ClipboardWatch(std::move(impl)));
}

std::variant<ClipboardWatch::Event, std::string> ClipboardWatch::poll() {
  const char* lost = "lost the connection to the X server";
  if (impl_->st.dead) return lost;
  if (XPending(impl_->dpy) <= 0) {
    if (impl_->st.dead) return lost;
    return Event::Nothing;
  }
  XEvent ev;
  XNextEvent(impl_->dpy, &ev);
  if (impl_->st.dead) return lost;
  if (ev.type == impl_->event_base + XFixesSelectionNotify) return Event::SelectionChanged;
  return Event::Other;
}

}  // namespace bramblet::shell
