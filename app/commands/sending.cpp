// Page commands: sending, picking and folders.
#include <filesystem>

#include "app/clipboard_sync.h"
#include "app/commands/dispatch.h"
#include "app/open_path.h"
#include "core/discovery/presence.h"
#include "core/history.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/transfer/send.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

namespace fs = std::filesystem;

// The only page `open_page` can open; the page names it, never passes the address.
constexpr const char* kPrivacyPage = "https://bramblet.example/privacy";

// Text is UTF-8 exactly when the lossy conversion gives it back unchanged; any bad byte is
// replaced, so the comparison fails.
bool valid_utf8(const std::string& text) {
  return utf8_lossy(text) == text;
}

// Runs on a blocking worker and answers the count sent. On any error the whole call fails even if
// some items went. For example, 3 sent and 2 failed gives "2 of 5 not sent. " followed by the
// first error's text.
shell::Outcome send_files_blocking(Engine& engine, const std::vector<std::string>& paths,
                                   const std::string& peer) {
  std::vector<fs::path> items(paths.begin(), paths.end());
  SendFilesResult r = send_paths_to_peer(engine, items, peer);
  if (r.first_error)
    return shell::Outcome::failure(
        strf("%zu of %zu not sent. %s", r.failed, r.sent + r.failed, r.first_error->c_str()));
  return shell::Outcome::success(r.sent);
}

shell::Outcome pick_blocking(const shell::AppHandle& handle, bool folder) {
  shell::PickOptions options;
  options.folder = folder;
  // Files may be picked several at a time; a folder pick asks for one.
  options.multiple = !folder;
  std::vector<std::string> chosen = handle.pick_blocking(options);
  // Only the first folder is kept if the dialog still returns more.
  if (folder && chosen.size() > 1) chosen.resize(1);
  Json list = Json::array();
  for (auto& path : chosen) {
    // Paths go back as JSON text; one that is not UTF-8 cannot.
    if (!valid_utf8(path)) return shell::Outcome::failure("path contains invalid UTF-8 characters");
    list.push_back(path);
  }
  return shell::Outcome::success(std::move(list));
}

// A cancelled dialog (nothing chosen) answers null and leaves the settings as they were. Otherwise
// the first path, converted to UTF-8 text, is saved as the download folder and returned. A failed
// save answers the save's error text.
shell::Outcome choose_download_folder_blocking(const shell::AppHandle& handle) {
  shell::PickOptions options;
  options.folder = true;
  std::vector<std::string> chosen = handle.pick_blocking(options);
  if (chosen.empty()) return shell::Outcome::success(nullptr);
  std::string text = utf8_lossy(chosen.front());
  AppPtr app = app_state(handle);
  if (auto err = update_settings(*app, [&](Settings& s) { s.download_folder = text; }))
    return shell::Outcome::failure(*err);
  return shell::Outcome::success(text);
}

// Both arguments are read before the single failure check, so the refusal names the first bad one.
// The closure copies the app pointer, peer and paths because it runs after this call has returned.
BlockingStep cmd_send_files(CommandCall& c) {
  std::string peer = c.args.text("peer");
  std::vector<std::string> paths = c.args.texts("paths");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  AppPtr app = app_state(c.app);
  return [app, peer, paths] { return send_files_blocking(*app->engine, paths, peer); };
}

// Without a peer, the targets are the peers online now, when the task decodes. A peer that comes
// online before the work runs is not included.
BlockingStep cmd_send_clip(CommandCall& c) {
  std::optional<std::string> peer = c.args.optional_text("peer");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  std::vector<std::string> targets;
  if (peer)
    targets.push_back(*peer);
  else
    targets = online_peer_ids(*app_state(c.app)->engine);
  return [handle = c.app, targets] {
    auto r = share_clipboard(handle, targets);
    if (auto* err = std::get_if<std::string>(&r)) return shell::Outcome::failure(*err);
    return shell::Outcome::success(std::get<size_t>(r));
  };
}

BlockingStep cmd_pick(CommandCall& c) {
  bool folder = c.args.boolean("folder");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  return [handle = c.app, folder] { return pick_blocking(handle, folder); };
}

BlockingStep cmd_choose_download_folder(CommandCall& c) {
  return [handle = c.app] { return choose_download_folder_blocking(handle); };
}

// The path must equal a history entry's path byte for byte. An unknown path is not opened, yet the
// answer is still success, so the page cannot tell the two cases apart.
shell::Outcome cmd_reveal(CommandCall& c) {
  std::string path = c.args.text("path");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  // The page may only open what the history names.
  for (const Entry& e : history_snapshot(*app_state(c.app)->engine)) {
    if (e.path && *e.path == path) {
      reveal_path(path);
      break;
    }
  }
  return shell::Outcome::success(nullptr);
}

// The folder comes from a settings copy; creating it first lets a new download folder open even
// before anything has been received.
shell::Outcome cmd_open_downloads(CommandCall& c) {
  fs::path folder = settings_snapshot(*app_state(c.app)->engine).download_folder;
  std::error_code ec;
  // Any error is ignored: a folder that is still missing is then not opened.
  fs::create_directories(folder, ec);
  reveal_path(folder);
  return shell::Outcome::success(nullptr);
}

shell::Outcome cmd_clear_staged(CommandCall& c) {
  app_state(c.app)->staged.lock()->clear();
  return shell::Outcome::success(nullptr);
}

shell::Outcome cmd_clear_history(CommandCall& c) {
  Engine& engine = *app_state(c.app)->engine;
  // The lock is held across the write so the file is never written by two
  // threads at once; a failed write leaves the old file for the next append.
  auto h = engine.history.lock();
  h->clear();
  (void)write_file_atomically(engine.data_dir / "history.json", "[]");
  return shell::Outcome::success(nullptr);
}

shell::Outcome cmd_copy_held(CommandCall& c) {
  copy_held_clip(c.app);
  return shell::Outcome::success(nullptr);
}

shell::Outcome cmd_open_page(CommandCall& c) {
  std::string page = c.args.text("page");
  if (c.args.failed()) return shell::Outcome::failure(c.args.refusal());
  // Any other page name succeeds and opens nothing.
  if (page == "privacy") open_with_desktop(kPrivacyPage);
  return shell::Outcome::success(nullptr);
}

}  // namespace

// The first four run on blocking workers because they wait on a dialog or on sending; the rest
// finish on the GUI thread.
std::span<const CommandEntry> send_commands() {
  static const CommandEntry table[] = {
      {"send_files", nullptr, cmd_send_files},
      {"send_clip", nullptr, cmd_send_clip},
      {"pick", nullptr, cmd_pick},
      {"choose_download_folder", nullptr, cmd_choose_download_folder},
      {"reveal", cmd_reveal, nullptr},
      {"open_downloads", cmd_open_downloads, nullptr},
      {"clear_staged", cmd_clear_staged, nullptr},
      {"clear_history", cmd_clear_history, nullptr},
      {"copy_held", cmd_copy_held, nullptr},
      {"open_page", cmd_open_page, nullptr},
  };
  return table;
}

}  // namespace bramblet
