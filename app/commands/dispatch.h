// Page commands: the dispatcher, the command table and argument decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "app/shell/shell.h"

namespace bramblet {

// ------------------------------------------------------------ arguments

// Reads a call's arguments in the order the command names them. The first
// refusal is kept (wrapped as "invalid args `{}` for command `{}`: {}"); every
// later read returns a default and changes nothing. An argument that the
// message repeated, or whose value repeats a key, is refused when read.
class ArgReader {
 public:
  ArgReader(std::string command, const shell::CallBody& body, shell::RepeatedArgs repeated = {});

  bool failed() const { return refusal_.has_value(); }
  const std::string& refusal() const { return *refusal_; }

  std::string text(const char* key);
  // Optional: absent or null give nullopt.
  std::optional<std::string> optional_text(const char* key);
  bool boolean(const char* key);
  uint64_t integer(const char* key);
  std::vector<std::string> texts(const char* key);

  // The raw value under key (refusing a bytes payload or a missing key); for
  // decoders of their own, which then call refuse.
  const Json* value(const char* key, bool optional = false);
  void refuse(const char* key, const std::string& text);

 private:
  std::string command_;
  shell::CallBody body_;
  shell::RepeatedArgs repeated_;
  std::optional<std::string> refusal_;
};

// The JSON reader's description of a value ("integer `5`", "string \"x\"", ...)
// and its mismatch text ("invalid type: {found}, expected {expected}").
std::string describe_json(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

// ------------------------------------------------------------ options

enum class OptionName {
  DeviceName,
  AutoSendClipboard,
  AutoReceiveClipboard,
  SyncImages,
  ExplorerMenu,
  Autostart,
  Paused,
  UseRemote,
};
struct OptionChange {
  OptionName name = OptionName::DeviceName;
  std::variant<std::string, bool> value;
};
// Object {name, value} in either order (other members ignored) or the array
// [name, value]; the reader's text on refusal.
std::variant<OptionChange, std::string> decode_option_change(const Json& v);

// ------------------------------------------------------------ dispatch

struct CommandCall {
  const std::string& name;
  ArgReader& args;
  const shell::AppHandle& app;
};

// A blocking command's step in its task: an answer now (a refused argument,
// a failed quick check) or the work for the blocking workers.
using BlockingStep = std::variant<shell::Outcome, std::function<shell::Outcome()>>;

struct CommandEntry {
  std::string_view name;
  // GUI commands run to their end on the GUI thread.
  std::function<shell::Outcome(CommandCall&)> gui;
  // Blocking commands: decoding and quick checks in the task, then the work.
  std::function<BlockingStep(CommandCall&)> blocking;
};

// The table, looked up byte for byte.
const CommandEntry* find_command(std::string_view name);

// The parts of the table, one per module: the snapshot and options
// (snapshot_and_options.cpp), the key and devices (devices.cpp), sending,
// picking and folders (sending.cpp), usage (usage.cpp).
std::span<const CommandEntry> state_commands();
std::span<const CommandEntry> device_commands();
std::span<const CommandEntry> send_commands();
std::span<const CommandEntry> usage_commands();

// The handler of page commands: false for a name that is not in the table
// (the shell answers "Command {} not found"); otherwise true, and the call
// is answered once, now or from its task.
bool dispatch_command(shell::PageCall call);

// ------------------------------------------------------------ state

// The peer list as the page receives it: [{id, name, platform, ip, online}].
struct PeerStatus;
Json write_peer_list(const std::vector<PeerStatus>& peers);

// The whole state the page draws from.
Json snapshot(const shell::AppHandle& app);

// Applies setter to the stored settings and saves them under the settings
// lock; the save error's text on failure (the value stays in memory).
std::optional<std::string> update_settings(App& app, const std::function<void(Settings&)>& setter);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The device name as `change` stores it: control characters dropped, at most
// 60 characters kept, white space trimmed.
std::string clean_device_name(std::string_view text);

shell::Outcome cmd_snapshot(CommandCall& c);
shell::Outcome cmd_change(CommandCall& c);
shell::Outcome cmd_finish_onboarding(CommandCall& c);
shell::Outcome cmd_fix_firewall(CommandCall& c);

// Login start as the snapshot and the setup step see it: false on error.
bool autostart_enabled(const shell::AppHandle& app);

}  // namespace bramblet
