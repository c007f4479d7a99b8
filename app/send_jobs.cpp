/*
 * Starts tray sends of files or of the clipboard on threads of their own, and turns their results
 * into desktop notifications. Each spawn_ function moves its list into the thread's closure, which
 * calls the matching _thread function. A file send always ends with a notice, while a clipboard
 * send shows one only when it returns an error string.
 */
#include "app/send_jobs.h"

#include "app/app_state.h"
#include "app/clipboard_sync.h"
#include "core/util/text.h"
#include "core/util/threads.h"

namespace bramblet {

namespace {

// Each send thread gets a 2 MiB stack.
constexpr size_t kDefaultStack = 2 * 1024 * 1024;

// The caller is the GUI thread or a chooser's callback: a thread that cannot
// start must not take it down, so the job is dropped with a notice instead.
void start_job(const shell::AppHandle& app, const char* failure_title, std::function<void()> body) {
  if (!spawn_thread("", kDefaultStack, std::move(body)))
    app.notify(failure_title, "Could not start the sending thread.");
}

}  // namespace

std::pair<std::string, std::string> send_files_notice(const SendFilesResult& result) {
  if (result.failed > 0) return {"Sending failed", result.first_error.value_or("")};
  // Example: sent 1 gives Sent with 1 file and sent 3 gives 3 files; any failure shows the first
  // error, or an empty body without one.
  return {"Sent", strf("%zu file%s", result.sent, result.sent == 1 ? "" : "s")};
}

void send_files_thread(const shell::AppHandle& handle, const std::string& id,
                       const std::vector<std::filesystem::path>& paths) {
  AppPtr app = app_state(handle);
  auto [title, body] = send_files_notice(send_paths_to_peer(*app->engine, paths, id));
  handle.notify(title, body);
}

void spawn_send_files(const shell::AppHandle& app, const std::string& id,
                      std::vector<std::filesystem::path> paths) {
  start_job(app, "Sending failed",
            [app, id, paths = std::move(paths)] { send_files_thread(app, id, paths); });
}

void send_clipboard_thread(const shell::AppHandle& app, const std::vector<std::string>& ids) {
  auto result = share_clipboard(app, ids);
  if (auto* error = std::get_if<std::string>(&result)) app.notify("Clipboard not sent", *error);
}

void spawn_send_clipboard(const shell::AppHandle& app, std::vector<std::string> ids) {
  start_job(app, "Clipboard not sent",
            [app, ids = std::move(ids)] { send_clipboard_thread(app, ids); });
}

}  // namespace bramblet
