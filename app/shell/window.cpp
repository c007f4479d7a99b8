// Web windows: the page server (our URI scheme), the bridge's native side,
// navigation rules, file drops and the window's life.
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <set>

#include "app/shell/bridge.h"
#include "app/shell/bridge_script.h"
#include "app/shell/csp.h"
#include "app/shell/internal.h"
#include "app/shell/testing.h"

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the page bridge needs WebKitGTK 2.40 or newer (script messages with a reply)"
#endif

namespace bramblet::shell {

// One WebWindow exists per window: create_web_window allocates it with new and files it in
// app.windows under its label, every signal handler below gets it as user data, and on_destroy
// frees it.
struct WebWindow {
  Application* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Events the page listens for, with its handler ids; cleared on every load.
  std::map<std::string, std::set<uint64_t>> listeners;
  // Where the window's page is, to load it again after its process ended.
  std::string page_uri;
  // The monotonic time in microseconds of the last automatic reload after the page process ended.
  // Zero means no such reload yet, so the first crash always reloads; it changes only when a
  // reload happens.
  gint64 last_restart_us = 0;
  // The drag handlers feed each GTK drag signal into this and send the page whatever Tell it
  // returns.
  DragPairing drag;
};

namespace {

// ------------------------------------------------------------ page server

void serve_request(WebKitURISchemeRequest* req, gpointer data) {
  // data is the Application passed at scheme registration in web_context. The path is unescaped
  // before lookup, so "/a%20b.html" is looked up as "/a b.html"; if unescaping returns null, the
  // raw path is kept.
  auto* app = static_cast<Application*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string path = raw_path ? raw_path : "/";
  if (gchar* un = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = un;
    g_free(un);
  }
  // Starts as the not-found error, so a URI on another host skips serve_asset and ends in the
  // error branch below.
  std::variant<ServedAsset, std::string> served = std::string("asset not found: " + path);
  // Only our own host serves the table.
  if (uri && is_own_content(uri)) served = serve_asset(app->ctx.assets, path);
  // Any lookup failure ends the request with G_IO_ERROR_NOT_FOUND, carrying the text as its
  // message.
  if (auto* err = std::get_if<std::string>(&served)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, err->c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  auto& asset = std::get<ServedAsset>(served);
  // g_bytes_new copies the body, so the stream does not depend on `served` outliving this call;
  // the three unrefs at the end drop only this function's references.
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(asset.body.size()));
  webkit_uri_scheme_response_set_content_type(resp, asset.media_type.c_str());
  // The policy hashes are the global ones plus those listed for this asset's key. For example,
  // global {h1} and an entry for this key with {h2} give {h1, h2}, for that page only. Every
  // matching entry is appended, not just the first.
  std::vector<std::string> hashes = app->ctx.script_hashes;
  for (auto& [page, list] : app->ctx.page_script_hashes)
    if (page == asset.key) hashes.insert(hashes.end(), list.begin(), list.end());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Response headers replace what the response knew: the type goes in again.
  soup_message_headers_append(headers, "Content-Type", asset.media_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              policy_with_script_hashes(app->ctx.csp, hashes).c_str());
  // nosniff makes the engine keep the declared media type; no-store keeps even the in-memory cache
  // from reusing a page.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Creates one context per Application on first use and shares it among all windows. The scheme
// handler gets &app as its data, so the Application must outlive the context.
WebKitWebContext* web_context(Application& app) {
  if (app.web_context) return app.web_context;
  follow_desktop_color_scheme();
  // Nothing of the page is kept on disk between runs.
  app.web_context = webkit_web_context_new_ephemeral();
  // The sandbox is turned on only where the bwrap probe in web_sandbox_available succeeded.
  if (web_sandbox_available()) webkit_web_context_set_sandbox_enabled(app.web_context, TRUE);
  webkit_web_context_set_cache_model(app.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(app.web_context, kScheme, serve_request, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(app.web_context);
  // Registering the scheme as secure lets its pages count as a secure context, like https.
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  return app.web_context;
}

// ------------------------------------------------------------ bridge

bool own_content(WebWindow* w) {
  // Uses the view's current URI; before anything is loaded it is null, which counts as not own
  // content.
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri && is_own_content(uri);
}

// Takes a reference on the reply and the JS context so both outlive this signal. send returns the
// text, then releases exactly those references.
Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  auto send = [reply, ctx](Outcome o) {
    std::string text = bridge_reply_text(o);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  };
  // An outcome produced on another thread is copied into a task posted to the GUI thread.
  return Responder([send](Outcome o) {
    // Replies go out on the GUI thread only.
    if (AppHandle::on_gui_thread())
      send(std::move(o));
    else
      post_to_gui([send, o] { send(o); });
  });
}

// The capability check comes before the event-name check, and both come before any op runs. An op
// this function does not know gets the same rejection text as a denied one.
void handle_op(WebWindow* w, const OpMessage& m, const Responder& r) {
  Application& app = *w->app;
  if (!capability_allows(app.ctx.capability, w->label, m.op, own_content(w))) {
    r.reject("event." + m.op + " not allowed on window " + w->label);
    return;
  }
  if (!valid_event_name(m.event)) {
    r.reject("invalid event name: " + m.event);
    return;
  }
  if (m.op == "listen") {
    // A set ignores a handler id registered twice; the promise resolves with the id.
    w->listeners[m.event].insert(m.handler);
    r.resolve(Json(m.handler));
  } else if (m.op == "unlisten") {
    auto it = w->listeners.find(m.event);
    if (it != w->listeners.end()) {
      it->second.erase(m.handler);
      // An empty set is removed, so window_listens finds no entry for that event.
      if (it->second.empty()) w->listeners.erase(it);
    }
    r.resolve(nullptr);
  } else if (m.op == "emit") {
    // An empty target is passed for plain emit; emit_to passes the page's chosen target.
    app.emit_from_page("", m.event, m.payload);
    r.resolve(nullptr);
  } else if (m.op == "emit_to") {
    app.emit_from_page(m.target, m.event, m.payload);
    r.resolve(nullptr);
  } else {
    r.reject("event." + m.op + " not allowed on window " + w->label);
  }
}

// Every message gets exactly one answer through r, and TRUE always tells WebKit the message was
// handled. A value that is not a string, or that parse_bridge_message rejects, is refused before
// any dispatch.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  Responder r = make_responder(reply, jsc_value_get_context(value));
  std::optional<BridgeMessage> msg;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    msg = parse_bridge_message(text ? text : "");
    g_free(text);
  }
  if (!msg) {
    r.reject("invalid message from the page");
    return TRUE;
  }
  try {
    if (auto* op = std::get_if<OpMessage>(&*msg)) {
      handle_op(w, *op, r);
      return TRUE;
    }
    auto& inv = std::get<InvokeMessage>(*msg);
    Application& app = *w->app;
    // Commands are answered only for our own page in the windows the
    // capability names; the bridge itself exists only in top frames.
    if (!commands_allowed(app.ctx.capability, w->label, own_content(w))) {
      r.reject("Command " + inv.cmd + " not allowed on window " + w->label);
      return TRUE;
    }
    // The responder is copied into the call, so a command handler can answer later and from
    // another thread (see make_responder).
    PageCall call{inv.cmd, std::move(inv.body), r, app.handle(), std::move(inv.repeated_args)};
    // handled is false both when no handler is installed and when the handler returns false; both
    // become "not found".
    bool handled = app.builder.command_handler && app.builder.command_handler(std::move(call));
    if (!handled) r.reject("Command " + inv.cmd + " not found");
  } catch (const std::exception& e) {
    // A fatal error on the GUI thread ends the program with its text.
    stop_program(e.what());
  }
  return TRUE;
}

// ------------------------------------------------------------ web view

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                          gpointer) {
  // Navigations pass only through navigation_allowed, and new-window requests are always ignored.
  // Responses are used only when WebKit can display their MIME type. Any other decision type
  // returns FALSE, leaving WebKit's default in place.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
      if (uri && navigation_allowed(uri))
        webkit_policy_decision_use(d);
      else
        webkit_policy_decision_ignore(d);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is ever downloaded: what cannot be shown is dropped.
      if (webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(d)))
        webkit_policy_decision_use(d);
      else
        webkit_policy_decision_ignore(d);
      return TRUE;
    default:
      return FALSE;
  }
}

// Returning null means no view is created for a request to open a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Every permission request is denied without asking the user.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  webkit_permission_request_deny(req);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  // Handler ids belong to the document that registered them; clearing on start and on commit keeps
  // a new document from inheriting its predecessor's listeners.
  if (ev == WEBKIT_LOAD_STARTED || ev == WEBKIT_LOAD_COMMITTED) w->listeners.clear();
}

// A crashed (or killed) page process leaves the view blank for good: load
// the page again, which fetches its state afresh. A page that ends its
// process again right away is left alone rather than restarted in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->listeners.clear();
  // An end requested through the API is not reloaded, though listeners were still cleared above.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  gint64 now = g_get_monotonic_time();
  // With the last reload at 100 s, a crash at 105 s (5 s later) leaves the page closed. A crash at
  // 112 s reloads and records 112 s as the new restart time.
  bool again_soon = w->last_restart_us && now - w->last_restart_us < 10 * G_USEC_PER_SEC;
  fprintf(
      stderr, "The page of window %s %s; %s.\n", w->label.c_str(), why,
      again_soon ? "it ended again right after loading, so it stays closed" : "loading it again");
  fflush(stderr);
  if (again_soon) return;
  w->last_restart_us = now;
  webkit_web_view_load_uri(view, w->page_uri.c_str());
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  keep_editing_items(menu);
  // TRUE suppresses the menu, so nothing pops up when no editing items remain.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// ------------------------------------------------------------ file drops

Json drop_position(gint x, gint y) {
  return Json{{"x", x}, {"y", y}};
}

// True when the drag offers a target in the window's drop list, i.e. "text/uri-list" from
// create_web_window.
bool offers_files(GtkWidget* widget, GdkDragContext* ctx) {
  return gtk_drag_dest_find_target(widget, ctx, nullptr) != GDK_NONE;
}

// Maps the Tell to an event name and emits it to this window's label only; Nothing sends no event.
void tell_page(WebWindow* w, DragPairing::Tell tell, Json payload) {
  const char* event = nullptr;
  switch (tell) {
    case DragPairing::Tell::Enter:
      event = "drag-enter";
      break;
    case DragPairing::Tell::Leave:
      event = "drag-leave";
      break;
    case DragPairing::Tell::Drop:
      event = "drag-drop";
      break;
    case DragPairing::Tell::Nothing:
      return;
  }
  w->app->handle().emit_to(w->label, event, payload);
}

// Every motion goes to the pairing, with empty paths, because the paths arrive only later in
// on_drag_data. Returning FALSE for a drag without files tells GTK this window is not a drop zone
// for it.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  bool files = offers_files(widget, ctx);
  tell_page(w, w->drag.motion(files),
            Json{{"paths", Json::array()}, {"position", drop_position(x, y)}});
  // Only files can be dropped here.
  gdk_drag_status(ctx, files ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return files;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->drag.leave();
  // GTK reports a leave right before a drop too; only a leave without a drop
  // reaches the page.
  std::string label = w->label;
  // The page is told one GUI loop turn later, after a following drop could register. By then the
  // window may be gone, so it is looked up again by label, and shared_from_this keeps the
  // Application alive for the task.
  auto app = w->app->shared_from_this();
  post_to_gui([app, label] {
    auto it = app->windows.find(label);
    if (it == app->windows.end()) return;
    tell_page(it->second, it->second->drag.leave_settled(), nullptr);
  });
}

// A drop without a file target, or one the pairing refuses, is finished as failed. Otherwise the
// data is requested and arrives in on_drag_data. TRUE in both cases marks the drop as handled
// here.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                      gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
  if (!w->drag.drop(target != GDK_NONE)) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, ctx, target, time);
  return TRUE;
}

// The drop counts as successful only when at least one path was parsed from the uri-list. The
// pairing still decides whether the page gets drag-drop, possibly with an empty list.
void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* sel, guint,
                  guint time, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  std::vector<std::string> paths;
  gint len = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(sel, &len);
  if (bytes && len > 0)
    paths =
        paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), size_t(len)));
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  Json list = Json::array();
  for (auto& p : paths) list.push_back(p);
  tell_page(w, w->drag.data_received(), Json{{"paths", list}, {"position", drop_position(x, y)}});
}

// ------------------------------------------------------------ window life

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The event is raised, but returning FALSE lets GTK go on to destroy the window, so the close
  // cannot be stopped here.
  auto* w = static_cast<WebWindow*>(data);
  w->app->raise_window_event(w->label, WindowEvent::CloseRequested);
  return FALSE;  // the window closes and is destroyed
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->app->raise_window_event(w->label, WindowEvent::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->app->raise_window_event(w->label, WindowEvent::Unfocused);
  return FALSE;
}

// The window is unregistered only while the map still holds this very WebWindow under its label. w
// is freed last, after its label has been copied out.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  Application* app = w->app;
  std::string label = w->label;
  auto it = app->windows.find(label);
  if (it != app->windows.end() && it->second == w) app->window_gone(label);
  delete w;
}

struct SignalHandler {
  const char* signal;
  GCallback callback;
};

// Connects each listed signal on the instance with w as user data.
void connect_handlers(gpointer instance, WebWindow* w,
                      std::initializer_list<SignalHandler> handlers) {
  for (const SignalHandler& h : handlers) g_signal_connect(instance, h.signal, h.callback, w);
}

}  // namespace

// Probes once per process by running bwrap with every namespace unshared to run `true`, and caches
// the result in a static. It is false when bwrap is not on PATH, cannot be spawned, or exits
// unsuccessfully.
bool web_sandbox_available() {
  // WebKit runs its page processes through bubblewrap; where namespaces are
  // not allowed, a sandboxed page process could not start at all.
  static const bool available = [] {
    gchar* bwrap = g_find_program_in_path("bwrap");
    if (!bwrap) return false;
    const gchar* argv[] = {bwrap,  "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
                           "true", nullptr};
    gint status = -1;
    gboolean ran =
        g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                     nullptr, nullptr, nullptr, &status, nullptr);
    g_free(bwrap);
    return ran && g_spawn_check_wait_status(status, nullptr);
  }();
  return available;
}

void keep_editing_items(WebKitContextMenu* menu) {
  // A desktop program's page has no browser menu (back, reload, inspect,
  // open link...); what stays is editing text.
  static const WebKitContextMenuAction kEditing[] = {
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_DELETE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
      WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
      WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
      WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
      WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
  };
  // Items are collected first and removed after the walk, so the menu's item list is not changed
  // while it is being iterated.
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    WebKitContextMenuAction a = webkit_context_menu_item_get_stock_action(item);
    if (std::find(std::begin(kEditing), std::end(kEditing), a) == std::end(kEditing))
      drop.push_back(item);
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // No separator at either end or next to another.
  bool last_was_separator = true;
  drop.clear();
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    bool sep = webkit_context_menu_item_is_separator(item);
    if (sep && last_was_separator) drop.push_back(item);
    last_was_separator = sep;
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  guint n = webkit_context_menu_get_n_items(menu);
  if (n &&
      webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, n - 1)))
    webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, n - 1));
}

// Returns an error text, or nullopt on success. It refuses a label already in use and an
// application that is not running. The bridge handler and scripts are set up before the view is
// built, and the window is registered before its page loads, so the page's first bridge messages
// find it.
std::optional<std::string> create_web_window(Application& app, const WindowConfig& config) {
  if (app.windows.count(config.label))
    return "a window with label `" + config.label + "` already exists";
  if (!app.gapp) return std::string("the application is not running");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  auto* w = new WebWindow;
  w->app = &app;
  w->label = config.label;
  // The signal detail limits this callback to messages sent to kBridgeHandler, the handler
  // registered just below in kBridgeWorld.
  g_signal_connect(ucm,
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler,
                                                                         kBridgeWorld);
  const std::string own_pages = std::string(kOrigin) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* page =
      webkit_user_script_new(kBridgePageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* world = webkit_user_script_new_for_world(
      kBridgeWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, page);
  webkit_user_content_manager_add_script(ucm, world);
  webkit_user_script_unref(page);
  webkit_user_script_unref(world);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The inspector only in builds made for developing the page.
#ifdef BRAMBLET_PAGE_INSPECTOR
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(app),
                                   "user-content-manager", ucm, "settings", settings, nullptr));
  // The view keeps its own references to the manager and the settings.
  g_object_unref(ucm);
  g_object_unref(settings);
  connect_handlers(w->view, w,
                   {{"decide-policy", G_CALLBACK(on_decide_policy)},
                    {"create", G_CALLBACK(on_create)},
                    {"permission-request", G_CALLBACK(on_permission_request)},
                    {"load-changed", G_CALLBACK(on_load_changed)},
                    {"web-process-terminated", G_CALLBACK(on_web_process_terminated)},
                    {"context-menu", G_CALLBACK(on_context_menu)}});

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_application(w->window, app.gapp);
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_default_size(w->window, config.width, config.height);
  // Size hints are set only when either minimum is positive; the other one stays 0.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geo{};
    geo.min_width = config.min_width;
    geo.min_height = config.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // Dropped files become the shell's drag events for the page; the web view
  // itself never navigates to a dropped file or address.
  gtk_drag_dest_unset(GTK_WIDGET(w->view));
  static const GtkTargetEntry kDropTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(GTK_WIDGET(w->window), GtkDestDefaults(0), kDropTargets, 1, GDK_ACTION_COPY);
  connect_handlers(w->window, w,
                   {{"drag-motion", G_CALLBACK(on_drag_motion)},
                    {"drag-leave", G_CALLBACK(on_drag_leave)},
                    {"drag-drop", G_CALLBACK(on_drag_drop)},
                    {"drag-data-received", G_CALLBACK(on_drag_data)}});

  connect_handlers(w->window, w,
                   {{"delete-event", G_CALLBACK(on_delete)},
                    {"focus-in-event", G_CALLBACK(on_focus_in)},
                    {"focus-out-event", G_CALLBACK(on_focus_out)},
                    {"destroy", G_CALLBACK(on_destroy)}});

  app.windows[config.label] = w;
  std::string path = config.path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  w->page_uri = std::string(kOrigin) + "/" + path;
  webkit_web_view_load_uri(w->view, w->page_uri.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window));
  return std::nullopt;
}

// An unknown label does nothing; a minimized or hidden window is restored and brought forward.
void show_web_window(Application& app, const std::string& label) {
  auto it = app.windows.find(label);
  if (it == app.windows.end()) return;
  GtkWindow* win = it->second->window;
  gtk_window_deiconify(win);
  gtk_widget_show(GTK_WIDGET(win));
  gtk_window_present(win);
}

void close_web_window(Application& app, const std::string& label) {
  auto it = app.windows.find(label);
  if (it == app.windows.end()) return;
  // Goes through the same delete-event as a user's close, so on_delete raises CloseRequested.
  gtk_window_close(it->second->window);
}

// True only if at least one handler id is registered for the event.
bool window_listens(WebWindow* w, const std::string& event) {
  auto it = w->listeners.find(event);
  return it != w->listeners.end() && !it->second.empty();
}

void deliver_to_window(WebWindow* w, const std::string& event, const std::string& payload_json) {
  // Events reach only the shell's own page.
  if (!own_content(w)) return;
  // payload_json is pasted in as it is and must already be valid JSON. The detail object is then
  // encoded again as a JS string literal, so the deliver function receives a string. The
  // `window.X&&` guard skips pages where that function is not defined. The script runs in
  // kBridgeWorld, and its result is ignored.
  std::string detail =
      "{\"event\":" + dump_compact(Json(event)) + ",\"payload\":" + payload_json + "}";
  std::string script = std::string("window.") + kBridgeDeliverFunction + "&&window." +
                       kBridgeDeliverFunction + "(" + dump_compact(Json(detail)) + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// An unknown label fails at once. Otherwise the expression is awaited and JSON-stringified in the
// page's default world. A JS error becomes a failure with its message; a non-string or unparseable
// result, such as undefined, becomes success(null).
void evaluate_in_window(Application& app, const std::string& label, const std::string& expression,
                        std::function<void(Outcome)> done) {
  auto it = app.windows.find(label);
  if (it == app.windows.end()) {
    done(Outcome::failure("no window " + label));
    return;
  }
  struct Ctx {
    std::function<void(Outcome)> done;
  };
  // done lives on the heap across the asynchronous call, and the callback deletes it after calling
  // done once.
  auto* c = new Ctx{std::move(done)};
  std::string body = "return JSON.stringify(await (" + expression + "));";
  webkit_web_view_call_async_javascript_function(
      it->second->view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          c->done(Outcome::failure(err ? err->message : "evaluation failed"));
          if (err) g_error_free(err);
        } else {
          gchar* text = jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr;
          auto parsed = text ? parse_json_strict(text) : std::nullopt;
          c->done(parsed ? Outcome::success(*parsed) : Outcome::success(nullptr));
          g_free(text);
          g_object_unref(v);
        }
        delete c;
      },
      c);
}

namespace testing {

// Gives the view for a label, or null when no window has that label.
void* web_view_of(const AppHandle& app, const std::string& label) {
  auto it = app.get()->windows.find(label);
  return it == app.get()->windows.end() ? nullptr : it->second->view;
}

}  // namespace testing

}  // namespace bramblet::shell
