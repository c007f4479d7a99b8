// Bramblet's web-view shell: one GTK application per session that shows the
// embedded page in WebKit windows, lets the page call the program's commands
// and hear its events, and offers the desktop services the program needs
// (single instance, login start, notifications, native choosers, tray icon,
// blocking workers).
//
// Threads: every GTK, WebKit and tray call happens on the GUI thread (the one
// that runs the event loop). The AppHandle methods may be called from any
// thread unless a comment says otherwise; they carry their work to the GUI
// thread themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "app/shell/assets.h"
#include "core/json.h"

namespace bramblet::shell {

// ------------------------------------------------------------ context

// What the page may call of the shell's own operations.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window labels the grant applies to
  std::vector<std::string> permissions;  // "event:listen", "event:unlisten", ...
  bool local_only = true;                // only content served from the asset table
};

// The constant description of the program from which the application is built.
struct Context {
  std::string product_name;
  std::string version;
  std::string description;
  std::string identifier;  // reverse-domain application id (the bus name)
  std::span<const uint8_t> window_icon_png;
  std::string csp;
  std::vector<std::string> script_hashes;  // added to every page's script sources
  std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes;
  Capability capability;
  AssetTable assets;
};

// The scheme and host that serve the asset table.
inline constexpr const char* kScheme = "bramblet";
inline constexpr const char* kOrigin = "bramblet://localhost";

// ------------------------------------------------------------ answers

// What a command produced: a JSON value, or an error sentence.
struct Outcome {
  bool ok = true;
  Json value;
  static Outcome success(Json v) { return {true, std::move(v)}; }
  static Outcome failure(std::string text) { return {false, Json(std::move(text))}; }
};

// Answers one page call exactly once; later answers are dropped. Copies share
// the same call. Safe on any thread.
class Responder {
 public:
  using Sink = std::function<void(Outcome)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void answer(Outcome outcome) const;
  void resolve(Json value) const { answer(Outcome::success(std::move(value))); }
  void reject(std::string text) const { answer(Outcome::failure(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// ------------------------------------------------------------ handle

class Application;

struct WindowConfig {
  std::string label;
  std::string title;
  std::string path = "index.html";  // served from the asset table
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
};

enum class WindowEvent { CloseRequested, Destroyed, Focused, Unfocused };

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  // ExitRequested: the code asked for; none when the last window closed.
  std::optional<int> code;
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

struct MenuItem {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  // Shown literally: "&" and "_" are no access-key markers.
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;
};

enum class TrayIconEvent { Click, DoubleClick, Enter, Leave };

struct PickOptions {
  bool folder = false;
  bool multiple = false;
  std::string title;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Application> app) : app_(std::move(app)) {}
  explicit operator bool() const { return bool(app_); }

  const Context& context() const;

  // The state store: one shared value per type, registered once.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Windows, by label. create_window answers the error text on failure.
  std::optional<std::string> create_window(const WindowConfig& config) const;
  // Brings the window labelled config.label forward, or creates it when there
  // is none, in one step on the GUI thread (two callers never both create).
  std::optional<std::string> show_or_create_window(const WindowConfig& config) const;
  bool has_window(const std::string& label) const;
  // Unminimize, show, focus.
  void show_window(const std::string& label) const;
  void close_window(const std::string& label) const;

  // Events to the page: to every window, or to the one labelled target. A
  // failure to deliver is dropped.
  void emit(const std::string& event, const Json& payload) const;
  void emit_to(const std::string& target, const std::string& event, const Json& payload) const;

  // Ends the program with the code, unless the run-event handler refuses.
  void exit(int code) const;

  // Desktop notification; every failure is ignored.
  void notify(const std::string& title, const std::string& body) const;

  // Login start: an XDG autostart entry that starts this executable with the
  // registered arguments. Errors are sentences.
  std::variant<bool, std::string> autostart_is_enabled() const;
  std::optional<std::string> autostart_enable() const;
  std::optional<std::string> autostart_disable() const;

  // Tray icons by id. create_tray answers the error text on failure.
  struct TrayConfig {
    std::string id;
    std::span<const uint8_t> icon_png;
    std::string tooltip;
    // The indicator shows the menu on any click; it reports no other clicks.
    std::vector<MenuItem> menu;
    std::function<void(AppHandle, const std::string& item_id)> on_menu;
  };
  std::optional<std::string> create_tray(TrayConfig config) const;
  // Replaces the menu of the tray icon id; false when there is no such icon.
  bool set_tray_menu(const std::string& id, std::vector<MenuItem> menu) const;

  // Native choosers. pick_blocking: from any thread but the GUI thread; the
  // dialog lives on the GUI thread and the caller waits. pick: on the GUI
  // thread; done gets the choice (empty when cancelled) there.
  std::vector<std::string> pick_blocking(const PickOptions& options) const;
  void pick(const PickOptions& options, std::function<void(std::vector<std::string>)> done) const;

  // Work on the pool of blocking workers; done receives its outcome on the
  // GUI thread. A work that throws ends as a failure with the runtime's text.
  void run_blocking(std::function<Outcome()> work, std::function<void(Outcome)> done) const;

  // Runs fn on the GUI thread later (never inline).
  void post(std::function<void()> fn) const;
  static bool on_gui_thread();

  Application* get() const { return app_.get(); }

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<Application> app_;
};

// ------------------------------------------------------------ page calls

// A page call's arguments: a JSON object, or raw bytes.
struct RawBytes {
  std::vector<uint8_t> bytes;
};
using CallBody = std::variant<Json, RawBytes>;

// Members of the arguments object that were repeated or whose value repeats
// a key somewhere inside, each with the first repeated key. Parsing keeps
// one value per key, so the command learns of it only from here: it refuses
// such an argument when it reads it.
using RepeatedArgs = std::map<std::string, std::string>;

struct PageCall {
  std::string name;
  CallBody body = Json::object();
  Responder responder;
  AppHandle app;
  RepeatedArgs repeated_args = {};
};

// ------------------------------------------------------------ building

struct Builder {
  // Single instance: a second launch hands its argument list (program path
  // first) and working directory to this callback in the running copy and
  // exits with 0. Without it, every launch runs on its own.
  std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)> single_instance;
  // Login start: the arguments its entry starts the program with.
  std::optional<std::vector<std::string>> autostart_args;
  bool dialogs = false;
  bool notifications = false;
  // Answers true when it took the call (and will answer it); false makes the
  // shell answer "Command {} not found".
  std::function<bool(PageCall)> command_handler;
  std::vector<std::function<void(AppHandle, const std::string& label, WindowEvent)>>
      window_handlers;
  // Runs once on the GUI thread when the loop is ready; an error text stops
  // the program with "Failed to setup app: {}".
  std::function<std::optional<std::string>(AppHandle)> setup;
};

// Ends the process at once with the text on standard error: a fatal error
// on the GUI thread, or a start-up that cannot go on.
[[noreturn]] void stop_program(const std::string& text);

// Opens the display; the error text when there is none.
std::optional<std::string> init_display();

// The application, not yet running. Never touches GTK before run().
AppHandle build(Builder builder, Context context);

// Runs the event loop until an exit goes through and answers its code (or
// GApplication's status). argv are the process arguments.
int run_loop(AppHandle app, int argc, char** argv,
             std::function<void(AppHandle, RunEvent&)> on_run_event);
// run_loop, then ends the process with the code.
[[noreturn]] void run(AppHandle app, int argc, char** argv,
                      std::function<void(AppHandle, RunEvent&)> on_run_event);

}  // namespace bramblet::shell
