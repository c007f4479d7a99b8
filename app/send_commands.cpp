// Page commands: sending, picking and folders.
#include "app/commands.h"

namespace bramblet {

std::span<const CommandEntry> send_commands() {
  return {};
}

}  // namespace bramblet
