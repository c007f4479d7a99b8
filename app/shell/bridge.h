// The native side of the page bridge, free of GTK: what a message from the
// page means and whether the sender may send it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/shell.h"

namespace bramblet::shell {

// A page command call.
struct InvokeMessage {
  std::string cmd;
  CallBody body;
  RepeatedArgs repeated_args;
};
// One of the shell's own operations ("listen", "unlisten", "emit", "emit_to").
struct OpMessage {
  std::string op;
  std::string event;
  uint64_t handler = 0;
  std::string target;
  Json payload;
};
using BridgeMessage = std::variant<InvokeMessage, OpMessage>;

// Reads one message as the injected bridge sends it; nullopt when it is not
// one (the caller refuses it). A repeated key refuses the message, except
// inside a command's arguments: there it is the command's to refuse, for the
// argument it concerns (repeated_args).
std::optional<BridgeMessage> parse_bridge_message(std::string_view text);

// The reply the bridge expects: {"ok":bool,"value":...}.
std::string bridge_reply_text(const Outcome& outcome);

// Whether uri is content served from our own scheme and host.
bool is_own_content(std::string_view uri);
// Navigation inside a window: our own content only. An empty page
// ("about:blank") would leave the window blank and without its bridge.
bool navigation_allowed(std::string_view uri);

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

// Whether the page in window label (own content or not) may use the shell's
// operation op ("listen" ...), by the capability.
bool capability_allows(const Capability& cap, std::string_view label, std::string_view op,
                       bool own_content);
// Whether the page may call the program's commands: the capability's windows,
// our own content.
bool commands_allowed(const Capability& cap, std::string_view label, bool own_content);

// Local paths out of a dropped text/uri-list (other addresses skipped).
std::vector<std::string> paths_from_uri_list(std::string_view text);

// What the page hears of drags over a window: drag-enter for a drag that
// offers files, then exactly one drag-leave or drag-drop. Other drags are
// refused and never heard of.
class DragPairing {
 public:
  enum class Tell { Nothing, Enter, Leave, Drop };
  // The drag moves over the window.
  Tell motion(bool offers_files);
  // GTK reports a leave both when the drag goes away and right before a
  // drop; which one it was is known only later.
  void leave();
  // Once a drop could have followed the leave.
  Tell leave_settled();
  // The drop; true when the files are to be read (the drop is told when
  // they arrive), false when the drag is refused.
  bool drop(bool offers_files);
  // The files arrived, or could not be read.
  Tell data_received();

 private:
  bool entered_ = false;
  bool leaving_ = false;
  bool dropping_ = false;
};

}  // namespace bramblet::shell
