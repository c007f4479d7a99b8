// Page commands: usage analytics.
#include "app/commands.h"

namespace bramblet {

std::span<const CommandEntry> usage_commands() {
  return {};
}

}  // namespace bramblet
