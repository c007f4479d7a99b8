#include "app/clipboard.h"

namespace bramblet {

bool start_clipboard_watcher(const shell::AppHandle&) {
  return false;
}

std::variant<size_t, std::string> share_clipboard(const shell::AppHandle&,
                                                  const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string("No devices online.");
  return std::string("The clipboard could not be sent.");
}

void copy_held_clip(const shell::AppHandle&) {}

}  // namespace bramblet
