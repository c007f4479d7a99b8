#include "app/command_line.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/discovery/lan.h"
#include "core/discovery/presence.h"
#include "core/relay/session.h"
#include "core/settings.h"
#include "core/transfer/send.h"
#include "core/util/clock.h"
#include "core/util/errors.h"
#include "core/util/random.h"
#include "core/util/text.h"
#include "core/util/threads.h"

namespace bramblet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kDefaultStack = 2 * 1024 * 1024;
constexpr auto kQuietStep = 1s;
constexpr auto kOnlineWait = 20s;
constexpr auto kOnlinePoll = 200ms;

bool valid_utf8(const std::string& s) {
  return utf8_lossy(s) == s;
}

bool is_online(Engine& engine, const std::string& id) {
  for (auto& o : online_peer_ids(engine))
    if (o == id) return true;
  return false;
}

void queue_send(const shell::AppHandle& handle, const std::string& id, fs::path file) {
  AppPtr app = app_state(handle);
  {
    auto pending = app->pending_sends.lock();
    if (auto it = pending->find(id); it != pending->end()) {
      it->second.push_back(std::move(file));
      return;
    }
    (*pending)[id] = {std::move(file)};
  }
  shell::AppHandle h = handle;
  if (!spawn_thread("", kDefaultStack, [h, app, id] { send_batch_thread(h, app, id); }))
    fatal("failed to spawn thread");
}

}  // namespace

fs::path resolve_path(const std::string& base, const std::string& arg) {
  if (!arg.empty() && arg[0] == '/') return fs::path(arg);
  if (base.empty()) return fs::path(arg);
  if (arg.empty()) return fs::path(base);
  return fs::path(base) / arg;
}

std::vector<fs::path> launch_paths(const std::vector<std::string>& args, const std::string& base) {
  std::vector<fs::path> out;
  for (auto& arg : args) {
    if (!arg.empty() && arg[0] == '-') continue;
    // The page's snapshot carries staged paths as text: one that is not UTF-8
    // would keep it from loading at all.
    if (!valid_utf8(arg) || !valid_utf8(base)) continue;
    fs::path p = resolve_path(base, arg);
    struct stat st;
    if (stat(p.c_str(), &st) == 0) out.push_back(std::move(p));
  }
  return out;
}

bool handle_args(const shell::AppHandle& handle, const std::vector<std::string>& args,
                 const std::string& base) {
  if (args.size() >= 3 && args[0] == "--send-to" && is_uuid_text(args[1])) {
    queue_send(handle, args[1], resolve_path(base, args[2]));
    return false;
  }
  if (!args.empty() && args[0] == "--minimized") return false;
  auto paths = launch_paths(args, base);
  if (paths.empty()) return true;
  AppPtr app = app_state(handle);
  {
    auto staged = app->staged.lock();
    staged->insert(staged->end(), paths.begin(), paths.end());
  }
  handle.emit("staged", Json());
  return true;
}

std::string batch_description(const std::vector<fs::path>& paths) {
  if (paths.size() != 1) return strf("%zu items", paths.size());
  if (auto last = last_component(paths[0])) return utf8_lossy(*last);
  return utf8_lossy(paths[0].native());
}

void send_batch_thread(const shell::AppHandle& handle, const AppPtr& app, const std::string& id) {
  std::shared_ptr<std::mutex> device_lock;
  {
    auto locks = app->send_locks.lock();
    auto& slot = (*locks)[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    device_lock = slot;
  }
  std::lock_guard device(*device_lock);

  std::vector<fs::path> batch;
  size_t prev = 0;
  for (;;) {
    std::this_thread::sleep_for(kQuietStep);
    auto pending = app->pending_sends.lock();
    auto it = pending->find(id);
    size_t n = it == pending->end() ? 0 : it->second.size();
    if (n == prev) {
      if (it != pending->end()) {
        batch = std::move(it->second);
        pending->erase(it);
      }
      break;
    }
    prev = n;
  }

  Engine& engine = *app->engine;
  std::string desc = batch_description(batch);
  auto peer = find_peer(engine, id);
  if (!peer || !is_uuid_text(peer->id)) {
    handle.notify("Not sent", desc + ": that device is no longer paired.");
    return;
  }
  handle.notify("Sending to " + peer->name, desc);

  if (!is_online(engine, id)) {
    broadcast_hello(engine, {});
    auto since = mono_now();
    while (!is_online(engine, id) && mono_now() - since < kOnlineWait)
      std::this_thread::sleep_for(kOnlinePoll);
  }
  if (!is_online(engine, id) && !relay_connected(engine)) {
    handle.notify(peer->name + " is offline", "Not sent: " + desc);
    return;
  }
  SendFilesResult r = send_paths_to_peer(engine, batch, peer->id);
  if (r.failed > 0) {
    handle.notify("Sending to " + peer->name + " failed",
                  strf("%zu of %zu not sent. %s", r.failed, r.sent + r.failed,
                       r.first_error.value_or("").c_str()));
  } else if (r.sent == 1) {
    handle.notify("Sent to " + peer->name, desc);
  } else {
    handle.notify("Sent to " + peer->name, strf("%s (%zu files)", desc.c_str(), r.sent));
  }
}

}  // namespace bramblet
