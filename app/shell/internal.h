// Inside the shell: the application object and the helpers its parts share.
// Not for the program: it talks to the shell through shell.h only.
#pragma once

#include <gtk/gtk.h>

#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "app/shell/shell.h"
#include "core/util/errors.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitContextMenu WebKitContextMenu;

namespace bramblet::shell {

struct WebWindow;
struct TrayIcon;

using EventObserver =
    std::function<void(const std::string& target, const std::string& event, const Json& payload)>;

class Application : public std::enable_shared_from_this<Application> {
 public:
  Application(Builder b, Context c) : builder(std::move(b)), ctx(std::move(c)) {}

  AppHandle handle() { return AppHandle(shared_from_this()); }

  Builder builder;
  const Context ctx;
  std::function<void(AppHandle, RunEvent&)> on_run_event;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex observers_mu;
  std::vector<EventObserver> observers;
  std::vector<std::function<void(const std::string&, const std::string&)>> notify_observers;

  // GUI thread only from here on.
  GtkApplication* gapp = nullptr;
  bool setup_done = false;
  bool exiting = false;
  int exit_code = 0;
  std::map<std::string, WebWindow*> windows;
  std::map<std::string, TrayIcon*> trays;
  WebKitWebContext* web_context = nullptr;

  // Hands a serialised event to the windows that listen for it: every window
  // when target is empty, else the one labelled target.
  void deliver_event(const std::string& target, const std::string& event,
                     const std::string& payload_json);
  // The exit path: the run-event handler may refuse a request.
  void request_exit(std::optional<int> code);
  void raise_window_event(const std::string& label, WindowEvent ev);
  void window_gone(const std::string& label);
  void emit_from_page(const std::string& target, const std::string& event, const Json& payload);
};

// Posts fn to the GUI thread's main context; it runs there later, never inline.
void post_to_gui(std::function<void()> fn);

// Keeps GTK's dark preference, which WebKit gives the page as
// prefers-color-scheme, in step with the desktop's colour scheme from the
// settings portal (GTK 3 does not follow it by itself). Asks once, without
// waiting, then follows the portal's changes; without a portal nothing
// changes. GUI thread; later calls do nothing.
void follow_desktop_color_scheme();

// Runs f on the GUI thread and waits for its result (inline when already there).
template <class F>
auto call_on_gui(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (AppHandle::on_gui_thread()) return f();
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  post_to_gui([p, &f] {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  try {
    return fut.get();
  } catch (const Fatal& e) {
    // The error was made on the GUI thread: raised again from a copy, it
    // counts as fatal on this thread too (for the locks it unwinds through).
    throw Fatal(e);
  }
}

// window.cpp
std::optional<std::string> create_web_window(Application& app, const WindowConfig& config);
void show_web_window(Application& app, const std::string& label);
void close_web_window(Application& app, const std::string& label);
void deliver_to_window(WebWindow* w, const std::string& event, const std::string& payload_json);
bool window_listens(WebWindow* w, const std::string& event);
void evaluate_in_window(Application& app, const std::string& label, const std::string& script,
                        std::function<void(Outcome)> done);
// Whether page processes can run in WebKit's sandbox here.
bool web_sandbox_available();
// The page's context menu with only its text-editing items left.
void keep_editing_items(WebKitContextMenu* menu);

// tray.cpp
std::optional<std::string> create_tray_icon(Application& app, AppHandle::TrayConfig config);
bool set_tray_icon_menu(Application& app, const std::string& id, std::vector<MenuItem> menu);
// Menu text for a GTK mnemonic label that shows it literally ("_" doubled).
std::string menu_text_to_mnemonic(const std::string& text);

// notify.cpp
void send_notification(const std::string& app_name, const std::string& title,
                       const std::string& body);

// dialogs.cpp
void run_chooser(const PickOptions& options, std::function<void(std::vector<std::string>)> done);

// blocking.cpp
void submit_blocking(std::function<Outcome()> work, std::function<void(Outcome)> done);

}  // namespace bramblet::shell
