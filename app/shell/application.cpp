// The application object: GTK application and single instance, the state
// store, events, run events and the exit path.
#include <stdio.h>
#include <unistd.h>

#include "app/launch/autostart.h"
#include "app/shell/internal.h"
#include "app/shell/testing.h"
#include "app/shell/x11_clipboard.h"
#include "core/util/errors.h"

namespace bramblet::shell {

// ------------------------------------------------------------ responder

struct Responder::State {
  // Guards answered and sink, since a Responder may be answered from any thread.
  std::mutex mu;
  bool answered = false;
  Sink sink;
  // Runs when the last Responder copy is gone; an unanswered call then gets a failure outcome.
  ~State() {
    // A call must always settle, or the page waits forever.
    if (!answered && sink) sink(Outcome::failure("the command ended without an answer"));
  }
};

// Copies share one State, so the first answer from any copy wins and later ones do nothing.
Responder::Responder(Sink sink) : st_(std::make_shared<State>()) {
  st_->sink = std::move(sink);
}

void Responder::answer(Outcome outcome) const {
  // A Responder without state answers nothing.
  if (!st_) return;
  Sink sink;
  {
    std::lock_guard lk(st_->mu);
    if (st_->answered) return;
    st_->answered = true;
    // The sink is taken out under the lock and called after it, so a sink that answers again sees
    // answered set and returns instead of locking mu twice.
    sink = std::move(st_->sink);
    st_->sink = nullptr;
  }
  if (sink) sink(std::move(outcome));
}

bool Responder::answered() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mu);
  return st_->answered;
}

// ------------------------------------------------------------ GUI thread

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  try {
    // An exception from a posted task ends the program with its text.
    p->fn();
  } catch (const std::exception& e) {
    stop_program(e.what());
  }
  // A fatal error that the task itself caught and outlived (a tray menu that
  // could not be built) ends with it.
  end_fatal();
  // Each posted task runs once; GLib then calls free_posted to delete it.
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

void post_to_gui(std::function<void()> fn) {
  // Queues fn on the default main context at default priority, which GLib allows from any thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

bool AppHandle::on_gui_thread() {
  // True only on the thread that has acquired the default main context.
  return g_main_context_is_owner(g_main_context_default());
}

void AppHandle::post(std::function<void()> fn) const {
  post_to_gui(std::move(fn));
}

// ------------------------------------------------------------ application

void Application::deliver_event(const std::string& target, const std::string& event,
                                const std::string& payload_json) {
  for (auto& [label, w] : windows) {
    // An empty target reaches every window, and windows not listening for the event are skipped.
    if (!target.empty() && label != target) continue;
    if (window_listens(w, event)) deliver_to_window(w, event, payload_json);
  }
}

void Application::request_exit(std::optional<int> code) {
  // A request while already exiting, or one before the GTK application exists, is ignored.
  if (exiting || !gapp) return;
  RunEvent req;
  req.kind = RunEvent::Kind::ExitRequested;
  req.code = code;
  // A handler that sets prevented on ExitRequested keeps the program running.
  if (on_run_event) on_run_event(handle(), req);
  if (req.prevented) return;
  exiting = true;
  // Example: closing the last window asks with no code, so the exit code is 0.
  exit_code = code.value_or(0);
  RunEvent ex;
  ex.kind = RunEvent::Kind::Exit;
  ex.code = exit_code;
  if (on_run_event) on_run_event(handle(), ex);
  g_application_quit(G_APPLICATION(gapp));
}

void Application::raise_window_event(const std::string& label, WindowEvent ev) {
  for (auto& h : builder.window_handlers)
    if (h) h(handle(), label, ev);
}

void Application::window_gone(const std::string& label) {
  // The window leaves the map before Destroyed is raised, so handlers already see it gone; an
  // empty map then asks to exit.
  windows.erase(label);
  raise_window_event(label, WindowEvent::Destroyed);
  if (windows.empty()) request_exit(std::nullopt);
}

void Application::emit_from_page(const std::string& target, const std::string& event,
                                 const Json& payload) {
  AppHandle h = handle();
  if (target.empty())
    h.emit(event, payload);
  else
    h.emit_to(target, event, payload);
}

// ------------------------------------------------------------ handle

const Context& AppHandle::context() const {
  return app_->ctx;
}

void AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lk(app_->state_mu);
  // Registered once: a second registration keeps the first value.
  app_->states.emplace(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lk(app_->state_mu);
  auto it = app_->states.find(type);
  // A type never registered yields a null pointer.
  return it == app_->states.end() ? nullptr : it->second;
}

std::optional<std::string> AppHandle::create_window(const WindowConfig& config) const {
  // The Application is copied so it outlives the call; the lambda captures config by reference, so
  // it must run before this method returns.
  auto app = app_;
  return call_on_gui([&] { return create_web_window(*app, config); });
}

std::optional<std::string> AppHandle::show_or_create_window(const WindowConfig& config) const {
  auto app = app_;
  return call_on_gui([&]() -> std::optional<std::string> {
    // An existing label is only shown and yields no error; otherwise the window is created.
    if (app->windows.count(config.label)) {
      show_web_window(*app, config.label);
      return std::nullopt;
    }
    return create_web_window(*app, config);
  });
}

bool AppHandle::has_window(const std::string& label) const {
  auto app = app_;
  return call_on_gui([&] { return app->windows.count(label) > 0; });
}

void AppHandle::show_window(const std::string& label) const {
  auto app = app_;
  call_on_gui([&] { show_web_window(*app, label); });
}

void AppHandle::close_window(const std::string& label) const {
  auto app = app_;
  call_on_gui([&] { close_web_window(*app, label); });
}

namespace {

void emit_impl(const std::shared_ptr<Application>& app, const std::string& target,
               const std::string& event, const Json& payload) {
  std::vector<EventObserver> observers;
  {
    // The observer list is copied under the lock and called outside it, so an observer may itself
    // register observers.
    std::lock_guard lk(app->observers_mu);
    observers = app->observers;
  }
  for (auto& o : observers) o(target, event, payload);
  // The payload is serialized once, on the calling thread; windows are touched only on the GUI
  // thread.
  std::string text = dump_compact(payload);
  post_to_gui([app, target, event, text] { app->deliver_event(target, event, text); });
}

}  // namespace

void AppHandle::emit(const std::string& event, const Json& payload) const {
  emit_impl(app_, "", event, payload);
}

void AppHandle::emit_to(const std::string& target, const std::string& event,
                        const Json& payload) const {
  // An empty target is ignored here, since to emit_impl it would mean every window.
  if (target.empty()) return;
  emit_impl(app_, target, event, payload);
}

void AppHandle::exit(int code) const {
  auto app = app_;
  // request_exit runs on the GUI thread, whatever thread calls exit.
  post_to_gui([app, code] { app->request_exit(code); });
}

void AppHandle::notify(const std::string& title, const std::string& body) const {
  {
    std::lock_guard lk(app_->observers_mu);
    // Unlike in emit, notification observers run while the lock is held.
    for (auto& o : app_->notify_observers) o(title, body);
  }
  // With notifications off, only the observers hear of it.
  if (!app_->builder.notifications) return;
  auto name = app_->ctx.product_name;
  post_to_gui([name, title, body] { send_notification(name, title, body); });
}

std::variant<bool, std::string> AppHandle::autostart_is_enabled() const {
  // Without autostart arguments, reading, writing and removing the login entry are all
  // unavailable.
  if (!app_->builder.autostart_args) return std::string("login start is not available");
  return autostart_entry_enabled(app_->ctx.product_name);
}

std::optional<std::string> AppHandle::autostart_enable() const {
  if (!app_->builder.autostart_args) return std::string("login start is not available");
  // The entry is named after the product name and starts the program with the builder's autostart
  // arguments.
  return write_autostart_entry(app_->ctx.product_name, app_->ctx.description,
                               *app_->builder.autostart_args);
}

std::optional<std::string> AppHandle::autostart_disable() const {
  if (!app_->builder.autostart_args) return std::string("login start is not available");
  return remove_autostart_entry(app_->ctx.product_name);
}

std::optional<std::string> AppHandle::create_tray(TrayConfig config) const {
  auto app = app_;
  // As with windows, tray calls go through call_on_gui with the Application copied into the
  // lambda.
  return call_on_gui([&] { return create_tray_icon(*app, std::move(config)); });
}

bool AppHandle::set_tray_menu(const std::string& id, std::vector<MenuItem> menu) const {
  auto app = app_;
  return call_on_gui([&] { return set_tray_icon_menu(*app, id, std::move(menu)); });
}

std::vector<std::string> AppHandle::pick_blocking(const PickOptions& options) const {
  // The chooser runs on the GUI thread, so waiting for it there would never end; called there, or
  // without dialogs, this returns an empty list.
  if (!app_->builder.dialogs || on_gui_thread()) return {};
  auto p = std::make_shared<std::promise<std::vector<std::string>>>();
  auto fut = p->get_future();
  post_to_gui([p, options] {
    run_chooser(options, [p](std::vector<std::string> paths) { p->set_value(std::move(paths)); });
  });
  // Blocks until the chooser's callback sets the promise.
  return fut.get();
}

void AppHandle::pick(const PickOptions& options,
                     std::function<void(std::vector<std::string>)> done) const {
  if (!app_->builder.dialogs) {
    // Even without dialogs, done is called later on the GUI thread and not from inside pick.
    post_to_gui([done] { done({}); });
    return;
  }
  if (on_gui_thread()) {
    run_chooser(options, std::move(done));
  } else {
    post_to_gui([options, done] { run_chooser(options, done); });
  }
}

void AppHandle::run_blocking(std::function<Outcome()> work,
                             std::function<void(Outcome)> done) const {
  submit_blocking(std::move(work), std::move(done));
}

// ------------------------------------------------------------ running

std::optional<std::string> init_display() {
  // The clipboard client's connections live on threads of their own.
  init_x_threads();
  // The clipboard, the window and the tray all work over X11: in a session
  // that offers Wayland too, GTK must not pick it, or the program would run
  // without a clipboard and say nothing.
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr)) return std::nullopt;
  const char* d = g_getenv("DISPLAY");
  // Started outside a desktop session (a text console, ssh without X
  // forwarding): say what is missing rather than naming an empty display.
  if (!d || !*d)
    return std::string(
        "the display is not set (DISPLAY is unset or empty); Bramblet needs an X11 session");
  // Example: DISPLAY=:5 with no server there gives cannot open display: :5.
  return std::string("cannot open display: ") + d;
}

AppHandle build(Builder builder, Context context) {
  return AppHandle(std::make_shared<Application>(std::move(builder), std::move(context)));
}

void stop_program(const std::string& text) {
  // _exit skips stdio's flushing at exit, so stderr is flushed first.
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  _exit(1);
}

namespace {

int on_command_line(GApplication* gapp, GApplicationCommandLine* cl, gpointer data) {
  auto* app = static_cast<Application*>(data);
  try {
    // A launch made while this copy runs arrives here as remote: its arguments and directory go to
    // the single-instance handler, and that launch ends with status 0.
    if (g_application_command_line_get_is_remote(cl)) {
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(cl, &argc);
      std::vector<std::string> args(argv, argv + argc);
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(cl);
      g_application_command_line_set_exit_status(cl, 0);
      if (app->builder.single_instance)
        app->builder.single_instance(app->handle(), std::move(args), cwd ? cwd : "");
      return 0;
    }
    // Setup runs on the first local command line only.
    if (!app->setup_done) {
      app->setup_done = true;
      // The program lives on without windows (in the tray) until an exit
      // goes through.
      g_application_hold(gapp);
      if (app->ctx.window_icon_png.size()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        // An icon that cannot be decoded leaves the default window icon unset.
        if (loader &&
            gdk_pixbuf_loader_write(loader, app->ctx.window_icon_png.data(),
                                    app->ctx.window_icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
          gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
        }
        if (loader) g_object_unref(loader);
      }
      if (app->builder.setup) {
        // A setup error text ends the program before Ready is raised.
        if (auto err = app->builder.setup(app->handle()))
          stop_program("Failed to setup app: " + *err);
      }
      RunEvent ready;
      ready.kind = RunEvent::Kind::Ready;
      if (app->on_run_event) app->on_run_event(app->handle(), ready);
    }
    return 0;
  } catch (const std::exception& e) {
    stop_program(e.what());
  }
}

// GApplication reads its own options out of the command line before the
// program sees it: "--gapplication-service" as a first launch's argument (a
// file may be named so) would turn the program into a bare bus service. Not
// handling the command line locally makes GApplication register and hand the
// untouched list on: to this copy's command-line handler, or to the running
// copy's.
struct RawArgsApp {
  // parent comes first so GObject can treat the instance as a GtkApplication.
  GtkApplication parent;
};
struct RawArgsAppClass {
  GtkApplicationClass parent_class;
};

gboolean keep_args_raw(GApplication*, gchar***, int*) {
  // Returning FALSE leaves the argument list as it is.
  return FALSE;
}

GType raw_args_app_type() {
  // The type is registered once, on first use, by the static initializer.
  static GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(RawArgsAppClass);
    info.class_init = [](gpointer klass, gpointer) {
      G_APPLICATION_CLASS(klass)->local_command_line = keep_args_raw;
    };
    info.instance_size = sizeof(RawArgsApp);
    return g_type_register_static(GTK_TYPE_APPLICATION, "BrambletApplication", &info,
                                  GTypeFlags(0));
  }();
  return type;
}

}  // namespace

int run_loop(AppHandle handle, int argc, char** argv,
             std::function<void(AppHandle, RunEvent&)> on_run_event) {
  Application& app = *handle.get();
  // Stored before the loop starts, so the Ready event raised in the first command line reaches it.
  app.on_run_event = std::move(on_run_event);
  int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // Without a single-instance service every launch runs on its own. Without a
  // session bus GApplication does the same: the launch is the only copy.
  if (!app.builder.single_instance) flags |= G_APPLICATION_NON_UNIQUE;
  // An invalid identifier becomes no id at all, and a GApplication without an id runs each launch
  // on its own.
  const char* id =
      g_application_id_is_valid(app.ctx.identifier.c_str()) ? app.ctx.identifier.c_str() : nullptr;
  app.gapp = GTK_APPLICATION(
      g_object_new(raw_args_app_type(), "application-id", id, "flags", flags, nullptr));
  g_signal_connect(app.gapp, "command-line", G_CALLBACK(on_command_line), &app);
  int status = g_application_run(G_APPLICATION(app.gapp), argc, argv);
  // After request_exit, its code wins over the loop's own status.
  return app.exiting ? app.exit_code : status;
}

void run(AppHandle handle, int argc, char** argv,
         std::function<void(AppHandle, RunEvent&)> on_run_event) {
  int code = run_loop(std::move(handle), argc, argv, std::move(on_run_event));
  // Flushes every stdio stream, since _exit does not.
  fflush(nullptr);
  // Threads are never stopped or joined: leave without running destructors
  // under their feet.
  _exit(code);
}

// ------------------------------------------------------------ for tests

namespace testing {

void observe_events(const AppHandle& app, EventObserver observer) {
  // This is the same lock under which emit_impl copies the list, so an observer added while an
  // event is being sent takes part from the next event on.
  std::lock_guard lk(app.get()->observers_mu);
  app.get()->observers.push_back(std::move(observer));
}

void observe_notifications(
    const AppHandle& app,
    std::function<void(const std::string& title, const std::string& body)> observer) {
  std::lock_guard lk(app.get()->observers_mu);
  app.get()->notify_observers.push_back(std::move(observer));
}

void evaluate(const AppHandle& app, const std::string& label, const std::string& expression,
              std::function<void(Outcome)> done) {
  // shared_from_this keeps the Application alive until the posted evaluation has run.
  auto a = app.get()->shared_from_this();
  post_to_gui([a, label, expression, done] { evaluate_in_window(*a, label, expression, done); });
}

}  // namespace testing

}  // namespace bramblet::shell
