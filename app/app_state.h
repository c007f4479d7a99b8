// App: the desktop program's process-wide state, and the process-wide app
// handle through which the engine's events reach the windows.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "core/engine.h"

namespace bramblet {

// Usage analytics; the object comes with the analytics module.
struct Analytics;
// The X11 clipboard connection, opened on first use by the clipboard module.
struct ClipboardConnection;

// The clipboard content last seen, sent or written, and the instant until
// which clipboard changes are ignored.
struct LastClip {
  std::array<uint8_t, 32> fingerprint{};
  std::optional<MonoTime> ignore_until;
};

struct App {
  App(EnginePtr e, std::shared_ptr<Analytics> a) : engine(std::move(e)), analytics(std::move(a)) {}

  const EnginePtr engine;
  const std::shared_ptr<Analytics> analytics;
  Guarded<std::shared_ptr<ClipboardConnection>> clipboard;
  Guarded<LastClip> last_clip;
  Guarded<std::optional<ev::ClipReceived>> held;
  Guarded<std::vector<std::filesystem::path>> staged;
  Guarded<std::map<std::string, std::vector<std::filesystem::path>>> pending_sends;
  Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> send_locks;
  Guarded<std::string> script_signature;
  // Clipboard sync paused; in memory only, every start begins unpaused.
  std::atomic<bool> paused{false};
};
using AppPtr = std::shared_ptr<App>;

// APP_HANDLE: set once by the setup step; a second attempt keeps the first.
void set_app_handle(const shell::AppHandle& handle);
std::optional<shell::AppHandle> app_handle();

// The registered App; a fatal error when setup has not registered it yet.
AppPtr app_state(const shell::AppHandle& handle);
// The same without the fatal error.
AppPtr try_app_state(const shell::AppHandle& handle);

}  // namespace bramblet
