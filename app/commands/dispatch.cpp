#include "app/commands/dispatch.h"

#include <algorithm>
#include <array>

#include "core/util/text.h"

namespace bramblet {

// ------------------------------------------------------------ arguments

ArgReader::ArgReader(std::string command, const shell::CallBody& body, shell::RepeatedArgs repeated)
    : command_(std::move(command)), body_(body), repeated_(std::move(repeated)) {}

void ArgReader::refuse(const char* key, const std::string& text) {
  if (refusal_) return;
  refusal_ = strf("invalid args `%s` for command `%s`: %s", key, command_.c_str(), text.c_str());
}

const Json* ArgReader::value(const char* key, bool optional) {
  if (refusal_) return nullptr;
  if (std::holds_alternative<shell::RawBytes>(body_)) {
    refuse(key, strf("command %s expected a value for key %s but the IPC call used a bytes payload",
                     command_.c_str(), key));
    return nullptr;
  }
  const Json& args = std::get<Json>(body_);
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) {
      // Which of the repeated values was meant cannot be known.
      if (auto rep = repeated_.find(key); rep != repeated_.end()) {
        refuse(key, "duplicate field `" + rep->second + "`");
        return nullptr;
      }
      if (optional && it->is_null()) return nullptr;
      return &*it;
    }
  }
  if (!optional) refuse(key, strf("command %s missing required key %s", command_.c_str(), key));
  return nullptr;
}

std::string ArgReader::text(const char* key) {
  const Json* v = value(key);
  if (!v) return {};
  if (!v->is_string()) {
    refuse(key, invalid_type(*v, "a string"));
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(const char* key) {
  const Json* v = value(key, true);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    refuse(key, invalid_type(*v, "a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

bool ArgReader::boolean(const char* key) {
  const Json* v = value(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    refuse(key, invalid_type(*v, "a boolean"));
    return false;
  }
  return v->get<bool>();
}

uint64_t ArgReader::integer(const char* key) {
  const Json* v = value(key);
  if (!v) return 0;
  if (!v->is_number_integer()) {
    refuse(key, invalid_type(*v, "u64"));
    return 0;
  }
  if (!v->is_number_unsigned() && v->get<int64_t>() < 0) {
    refuse(key, "invalid value: " + describe_json(*v) + ", expected u64");
    return 0;
  }
  return v->get<uint64_t>();
}

std::vector<std::string> ArgReader::texts(const char* key) {
  const Json* v = value(key);
  if (!v) return {};
  if (!v->is_array()) {
    refuse(key, invalid_type(*v, "a sequence"));
    return {};
  }
  std::vector<std::string> out;
  for (const Json& e : *v) {
    if (!e.is_string()) {
      refuse(key, invalid_type(e, "a string"));
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + dump_compact(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

// ------------------------------------------------------------ options

namespace {

constexpr std::array<std::pair<std::string_view, OptionName>, 8> kOptionNames{{
    {"device_name", OptionName::DeviceName},
    {"auto_send_clipboard", OptionName::AutoSendClipboard},
    {"auto_receive_clipboard", OptionName::AutoReceiveClipboard},
    {"sync_images", OptionName::SyncImages},
    {"explorer_menu", OptionName::ExplorerMenu},
    {"autostart", OptionName::Autostart},
    {"paused", OptionName::Paused},
    {"use_remote", OptionName::UseRemote},
}};

std::variant<OptionChange, std::string> decode_pair(const Json& name, const Json& value) {
  if (!name.is_string()) return invalid_type(name, "variant identifier");
  std::string n = name.get<std::string>();
  auto it =
      std::find_if(kOptionNames.begin(), kOptionNames.end(), [&](auto& p) { return p.first == n; });
  if (it == kOptionNames.end()) {
    std::string list;
    for (auto& p : kOptionNames) list += (list.empty() ? "`" : ", `") + std::string(p.first) + "`";
    return "unknown variant `" + n + "`, expected one of " + list;
  }
  OptionChange c;
  c.name = it->second;
  if (c.name == OptionName::DeviceName) {
    if (!value.is_string()) return invalid_type(value, "a string");
    c.value = value.get<std::string>();
  } else {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    c.value = value.get<bool>();
  }
  return c;
}

}  // namespace

std::variant<OptionChange, std::string> decode_option_change(const Json& v) {
  if (v.is_object()) {
    auto name = v.find("name");
    auto value = v.find("value");
    if (name == v.end()) return std::string("missing field `name`");
    if (value == v.end()) return std::string("missing field `value`");
    return decode_pair(*name, *value);
  }
  if (v.is_array()) {
    if (v.size() != 2)
      return strf("invalid length %zu, expected an array of a name and a value", v.size());
    return decode_pair(v[0], v[1]);
  }
  return invalid_type(v, "an option as {name, value} or [name, value]");
}

// ------------------------------------------------------------ table

shell::Outcome cmd_fix_firewall(CommandCall&) {
  // The numbers are fixed: the page offers this only on another platform.
  return shell::Outcome::failure("Allow UDP 47820 and TCP 47821 in your firewall.");
}

const CommandEntry* find_command(std::string_view name) {
  // Byte-exact names; each module keeps its own part of the table.
  for (auto table : {state_commands(), device_commands(), send_commands(), usage_commands()})
    for (auto& c : table)
      if (c.name == name) return &c;
  return nullptr;
}

bool dispatch_command(shell::PageCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->gui) {
    ArgReader args(call.name, call.body, call.repeated_args);
    CommandCall c{call.name, args, call.app};
    call.responder.answer(entry->gui(c));
    return true;
  }
  // A blocking command becomes a task: decoding and quick checks there, the
  // work on the blocking workers; the GUI thread is free at once.
  auto shared = std::make_shared<shell::PageCall>(std::move(call));
  shared->app.post([shared, entry] {
    ArgReader args(shared->name, shared->body, shared->repeated_args);
    CommandCall c{shared->name, args, shared->app};
    BlockingStep step = entry->blocking(c);
    if (auto* now = std::get_if<shell::Outcome>(&step)) {
      shared->responder.answer(std::move(*now));
      return;
    }
    auto responder = shared->responder;
    shared->app.run_blocking(std::move(std::get<1>(step)),
                             [responder](shell::Outcome o) { responder.answer(std::move(o)); });
  });
  return true;
}

}  // namespace bramblet
