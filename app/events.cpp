/*
 * Turns engine events into page events and shell side effects. on_engine_event needs both an app
 * handle and live app state, and drops the event without either. It then picks one handler per
 * event kind through Overload: the handler refreshes the scripts and tray, emits JSON to the
 * windows, or counts a transfer.
 */
#include "app/events.h"

#include "app/analytics_hooks.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/file_manager_scripts.h"
#include "app/tray.h"
#include "core/presence.h"

namespace bramblet {

std::string relay_status_for_page(Engine& engine) {
  return *engine.relay_status.lock();
}

namespace {

// Merges the lambdas into one callable, so std::visit picks by event type; an event kind with no
// lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

void on_engine_event(EngineEvent event) {
  auto handle = app_handle();
  if (!handle) return;
  AppPtr app = try_app_state(*handle);
  if (!app) return;
  const shell::AppHandle& h = *handle;
  std::visit(Overload{
                 [&](ev::PeersChanged&) {
                   // When the device list changes, the scripts and tray are refreshed first, then
                   // the page gets both the peer list and the relay status.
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
                 [&](ev::Transfer& t) { count_transfer(*app, t); },
                 // Received clips and received files are the event bridge's
                 // (they need the clipboard).
                 [&](ev::ClipReceived&) {},
                 [&](ev::FileReceived&) {},
             },
             event);
}

}  // namespace bramblet
