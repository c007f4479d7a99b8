/*
 * Turns sync engine events into page events, tray and script refreshes, analytics records and
 * desktop notices. on_engine_event drops events until the app handle and its state exist, then
 * dispatches the event variant to one handler per kind. A received clip goes straight to the
 * clipboard when automatic receiving is on and sync is not paused. Otherwise it replaces any clip
 * held before, and the page and tray are told.
 */
#include "app/engine_events.h"

#include "app/analytics_hooks.h"
#include "app/app_state.h"
#include "app/clipboard.h"
#include "app/commands/dispatch.h"
#include "app/launch/file_manager_scripts.h"
#include "app/tray.h"
#include "core/discovery/presence.h"
#include "core/history.h"
#include "core/relay/session.h"
#include "core/util/text.h"

namespace bramblet {

std::string relay_status_for_page(Engine& engine) {
  return current_relay_status(engine);
}

namespace {

// Merges the lambdas into one visitor so std::visit picks the handler by the event's type; each
// alternative needs a matching handler to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A clip from another device: onto the clipboard, or held for the user while
// automatic receiving is off or sync is paused.
void on_clip_received(const shell::AppHandle& h, App& app, ev::ClipReceived clip) {
  Settings settings = settings_snapshot(*app.engine);
  if (settings.auto_receive_clipboard && !app.paused.load()) {
    if (auto err = write_clipboard(app, clip.mime, clip.data)) {
      record_error(app, "clipboard_write_failed", "clipboard");
      append_history(*app.engine, "error", "Clipboard from " + clip.from + " not copied: " + *err);
    } else {
      append_history(*app.engine, "clip", "Clipboard from " + clip.from);
    }
    return;
  }
  append_history(*app.engine, "clip", "Clipboard from " + clip.from + " is waiting");
  std::string from = clip.from;
  *app.held.lock() = std::move(clip);
  h.emit("held", Json(from));
  refresh_tray(h);
}

}  // namespace

void on_engine_event(EngineEvent event) {
  auto handle = app_handle();
  // Events that arrive before the app is set up are dropped.
  if (!handle) return;
  AppPtr app = try_app_state(*handle);
  if (!app) return;
  const shell::AppHandle& h = *handle;
  std::visit(Overload{
                 [&](ev::PeersChanged&) {
                   refresh_nautilus_scripts(h);
                   refresh_tray(h);
                   h.emit("peers", write_peer_list(list_peers(*app->engine)));
                   h.emit("relay", Json(relay_status_for_page(*app->engine)));
                 },
                 [&](ev::History& e) { h.emit("history", serialize_entry(e.entry)); },
                 [&](ev::Progress& p) {
                   Json o = Json::object();
                   o["label"] = p.label;
                   o["done"] = p.done;
                   o["total"] = p.total;
                   o["finished"] = p.finished;
                   h.emit("progress", o);
                 },
                 [&](ev::Transfer& t) { record_transfer(*app, t); },
                 [&](ev::ClipReceived& c) { on_clip_received(h, *app, std::move(c)); },
                 [&](ev::FileReceived& f) {
                   // The notice shows only the file name, as lossy UTF-8 text.
                   h.notify("Received from " + f.from, utf8_lossy(f.path.filename().native()));
                 },
             },
             event);
}

}  // namespace bramblet
