#include "app/command_line.h"

#include <cctype>

namespace bramblet {

namespace {

bool uuid_shaped(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// For now "--minimized" and "--send-to" keep the window shut, anything else
// opens it.
bool handle_args(const shell::AppHandle&, const std::vector<std::string>& args,
                 const std::string&) {
  if (args.size() >= 3 && args[0] == "--send-to" && uuid_shaped(args[1])) return false;
  if (!args.empty() && args[0] == "--minimized") return false;
  return true;
}

}  // namespace bramblet
