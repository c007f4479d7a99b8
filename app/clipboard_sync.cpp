#include "app/clipboard_sync.h"

#include <chrono>
#include <memory>
#include <thread>

#include "app/shell/x11_clipboard.h"
#include "app/tray.h"
#include "core/discovery/presence.h"
#include "core/history.h"
#include "core/settings.h"
#include "core/transfer/send.h"
#include "core/util/clock.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/threads.h"

namespace bramblet {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchPass = 500ms;
constexpr size_t kDefaultStack = 2 * 1024 * 1024;

void on_clipboard_change(const shell::AppHandle& handle) {
  AppPtr app = app_state(handle);
  Settings settings = settings_snapshot(*app->engine);
  if (!settings.auto_send_clipboard) return;
  if (app->paused.load()) return;
  if (!current_keys(*app->engine)) return;
  std::vector<std::string> targets = online_peer_ids(*app->engine);
  if (targets.empty()) return;
  {
    auto last = app->last_clip.lock();
    if (last->ignore_until && mono_now() < *last->ignore_until) return;
  }
  auto clip = read_clipboard(*app, settings.sync_images);
  if (!clip) return;
  {
    auto last = app->last_clip.lock();
    if (last->fingerprint == clip->digest) return;
    last->fingerprint = clip->digest;
  }
  auto shared = std::make_shared<Clip>(std::move(*clip));
  // A send whose thread cannot start is dropped; the watcher goes on.
  (void)spawn_thread("", kDefaultStack,
                     [app, shared, targets] { auto_send_thread(app, *shared, targets); });
}

}  // namespace

void auto_send_thread(AppPtr app, const Clip& clip, const std::vector<std::string>& ids) {
  (void)send_clipboard(*app->engine, clip.mime, clip.data, ids);
}

void clipboard_thread(const shell::AppHandle& handle) {
  auto opened = shell::ClipboardWatch::open();
  if (auto* err = std::get_if<std::string>(&opened)) fatal("clipboard watcher: " + *err);
  auto watch = std::move(std::get<std::unique_ptr<shell::ClipboardWatch>>(opened));
  for (;;) {
    // The stop signal of this loop is never sent: every pass starts with
    // the full pause.
    std::this_thread::sleep_for(kWatchPass);
    auto polled = watch->poll();
    if (auto* err = std::get_if<std::string>(&polled)) fatal("clipboard watcher: " + *err);
    if (std::get<shell::ClipboardWatch::Event>(polled) ==
        shell::ClipboardWatch::Event::SelectionChanged)
      on_clipboard_change(handle);
  }
}

bool start_clipboard_watcher(const shell::AppHandle& handle) {
  shell::AppHandle h = handle;
  return spawn_thread("clipboard", kDefaultStack, [h] { clipboard_thread(h); });
}

// ------------------------------------------------------------ on request

std::variant<size_t, std::string> share_clipboard(const shell::AppHandle& handle,
                                                  const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string("No devices online.");
  AppPtr app = app_state(handle);
  Settings settings = settings_snapshot(*app->engine);
  auto clip = read_clipboard(*app, settings.sync_images);
  if (!clip) return std::string("The clipboard is empty (or holds something Bramblet can't send).");
  // Recorded before the send, so the watcher never sends it again.
  app->last_clip.lock()->fingerprint = clip->digest;
  auto sent = send_clipboard(*app->engine, clip->mime, clip->data, ids);
  if (!sent) return sent.error().text;
  size_t n = *sent;
  if (n == 0) return std::string("The clipboard could not be sent.");
  append_history(*app->engine, "sent",
                 strf("Clipboard sent to %zu device%s", n, n == 1 ? "" : "s"));
  return n;
}

void copy_held_clip(const shell::AppHandle& handle) {
  AppPtr app = app_state(handle);
  std::shared_ptr<ev::ClipReceived> clip;
  {
    auto held = app->held.lock();
    if (!*held) return;
    clip = std::make_shared<ev::ClipReceived>(std::move(**held));
    held->reset();
  }
  // Back in its place after a failure that may pass, unless a newer clip
  // arrived meanwhile.
  auto put_back = [app, clip] {
    auto held = app->held.lock();
    if (!*held) *held = *clip;
  };
  shell::AppHandle h = handle;
  // The write waits for the clipboard lock, and a read holding it may be
  // waiting for an owner that is our own window: never on the GUI thread.
  h.run_blocking(
      [app, clip, h, put_back]() -> shell::Outcome {
        auto err = write_clipboard(*app, clip->mime, clip->data);
        if (err) {
          append_history(*app->engine, "error",
                         "Clipboard from " + clip->from + " not copied: " + *err);
          if (*err != kUnreadableImage) put_back();
        }
        refresh_tray(h);
        return shell::Outcome::success(Json());
      },
      [put_back, h](shell::Outcome o) {
        // The work never ran (no worker could start): the clip stays held.
        if (!o.ok) {
          put_back();
          refresh_tray(h);
        }
      });
}

}  // namespace bramblet
