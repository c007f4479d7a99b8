// Page commands: the sync key and the device list.
#include "app/commands.h"

namespace bramblet {

std::span<const CommandEntry> device_commands() {
  return {};
}

}  // namespace bramblet
