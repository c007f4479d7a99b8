/*
 * Interprets messages from the page and decides what their sender may do. The strict parser reads
 * each message first. When it refuses one, a RepeatedKeys pass checks whether the only repeated
 * keys lie inside a call's "args" object; if so, the message is parsed again and the repeats are
 * passed to the command. The remaining functions check capabilities and URIs and extract dropped
 * file paths. DragPairing is a small state machine that turns GTK's drag signals into exactly one
 * page event after each enter.
 */
#include "app/shell/bridge.h"

#include <glib.h>

#include <algorithm>
#include <set>

namespace bramblet::shell {

namespace {

// Finds the repeated keys of a message: in the arguments object of a call,
// by argument (the first repeated key in each); anywhere else only whether
// there is one.
class RepeatedKeys : public nlohmann::json_sax<Json> {
 public:
  // Set by a repeated key anywhere outside the arguments, which makes the whole message refused.
  bool elsewhere = false;
  RepeatedArgs args;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& k) override {
    Level& level = open_.back();
    level.key = k;
    // insert fails only on the second and later occurrences of a key at the same level.
    if (level.keys.insert(k).second) return true;
    // open_[0] is the message itself, open_[1] the value of its member.
    bool in_args =
        open_.size() >= 2 && open_[0].key == "args" && open_[0].object && open_[1].object;
    if (!in_args) {
      elsewhere = true;
      return true;
    }
    // At depth 2 the repeated key is itself an argument, so it is recorded under its own name.
    // Deeper down it is recorded under the argument whose value holds it:
    // {"args":{"o":{"x":1,"x":2}}} records ("o","x").
    args.emplace(open_.size() == 2 ? k : open_[1].key, k);
    return true;
  }
  // Returning false makes sax_parse return false, and the message is refused.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Level {
    bool object;
    std::set<std::string> keys;
    std::string key;  // the member whose value is being read
  };
  // The same depth limit as the strict parser's, so nothing deep is built.
  bool enter(bool object) {
    // Going past the depth limit stops the pass, and the message is refused.
    if (open_.size() >= static_cast<size_t>(kMaxJsonDepth)) return false;
    open_.push_back({object, {}, {}});
    return true;
  }
  bool leave() {
    open_.pop_back();
    return true;
  }
  std::vector<Level> open_;
};

}  // namespace

std::optional<BridgeMessage> parse_bridge_message(std::string_view text) {
  RepeatedArgs repeated_args;
  std::optional<Json> parsed = parse_json_strict(text);
  if (!parsed) {
    // Refused: a second look tells whether only a call's arguments repeat a
    // key. Such a message is read with each repeated argument at its last
    // value, strict in every other respect, and the command refuses it.
    RepeatedKeys repeated;
    try {
      if (!Json::sax_parse(text.begin(), text.end(), &repeated)) return std::nullopt;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    // No repeated key was found, so the strict refusal had some other cause.
    if (repeated.elsewhere || repeated.args.empty()) return std::nullopt;
    parsed = parse_json_strict(text, true);
    repeated_args = std::move(repeated.args);
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto kind = str("kind");
  if (!kind) return std::nullopt;
  // The repeated arguments go only into an invoke message. When both are present, "raw" wins over
  // "args"; when neither is present, the body stays an empty object.
  if (*kind == "invoke") {
    auto cmd = str("cmd");
    if (!cmd) return std::nullopt;
    InvokeMessage m{*cmd, Json::object(), std::move(repeated_args)};
    if (auto raw = str("raw")) {
      gsize n = 0;
      guchar* bytes = g_base64_decode(raw->c_str(), &n);
      m.body = RawBytes{std::vector<uint8_t>(bytes, bytes + n)};
      g_free(bytes);
    } else if (auto it = j.find("args"); it != j.end()) {
      m.body = *it;
    }
    return m;
  }
  if (*kind == "op") {
    // Op messages never accept repeated keys, not even inside "args".
    if (!repeated_args.empty()) return std::nullopt;
    OpMessage m;
    auto op = str("op");
    auto event = str("event");
    if (!op || !event) return std::nullopt;
    m.op = *op;
    m.event = *event;
    if (auto it = j.find("handler"); it != j.end()) {
      // A handler that json_u64 rejects refuses the message; an absent handler stays 0.
      auto h = json_u64(*it);
      if (!h) return std::nullopt;
      m.handler = *h;
    }
    // A target that is not a string is silently left empty rather than refused.
    if (auto t = str("target")) m.target = *t;
    if (auto it = j.find("payload"); it != j.end()) m.payload = *it;
    return m;
  }
  return std::nullopt;
}

std::string bridge_reply_text(const Outcome& outcome) {
  Json r = Json::object();
  // The reply carries no id; the bridge-world script adds the id of the call it posted.
  r["ok"] = outcome.ok;
  r["value"] = outcome.value;
  return dump_compact(r);
}

bool is_own_content(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  // The trailing slash stops a URI whose host only begins with the origin text from matching. A
  // URI shorter than the prefix compares unequal.
  return uri.substr(0, prefix.size()) == prefix;
}

bool navigation_allowed(std::string_view uri) {
  return is_own_content(uri);
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool capability_allows(const Capability& cap, std::string_view label, std::string_view op,
                       bool own_content) {
  // Both the local_only flag and the window label must pass. The op then needs a permission with
  // the "event:" prefix; for example, "listen" needs "event:listen".
  if (cap.local_only && !own_content) return false;
  if (std::find(cap.windows.begin(), cap.windows.end(), label) == cap.windows.end()) return false;
  std::string perm = "event:" + std::string(op);
  return std::find(cap.permissions.begin(), cap.permissions.end(), perm) != cap.permissions.end();
}

bool commands_allowed(const Capability& cap, std::string_view label, bool own_content) {
  return own_content &&
         std::find(cap.windows.begin(), cap.windows.end(), label) != cap.windows.end();
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> out;
  // A copy is needed because GLib wants a NUL-terminated string, and a string_view need not be
  // one.
  std::string copy(text);
  gchar** uris = g_uri_list_extract_uris(copy.c_str());
  for (gchar** u = uris; u && *u; u++) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    // A file on another machine is no local path.
    if (path && (!host || g_strcmp0(host, "localhost") == 0)) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

using Tell = DragPairing::Tell;

Tell DragPairing::motion(bool offers_files) {
  if (!offers_files) return Tell::Nothing;
  // Motion after a leave cancels the pending leave, because the drag came back before it settled.
  leaving_ = false;
  if (entered_) return Tell::Nothing;
  entered_ = true;
  return Tell::Enter;
}

void DragPairing::leave() {
  if (entered_) leaving_ = true;
}

Tell DragPairing::leave_settled() {
  // A drop between leave and settle holds back the Leave. For example, motion(true) gives Enter,
  // then leave(), then drop(true) returns true, then leave_settled() gives Nothing, and
  // data_received() gives Drop.
  bool left = leaving_ && entered_ && !dropping_;
  leaving_ = false;
  if (!left) return Tell::Nothing;
  entered_ = false;
  return Tell::Leave;
}

bool DragPairing::drop(bool offers_files) {
  // A drop with no Enter before it is refused, so the page never hears a Drop without an Enter.
  if (!entered_ || !offers_files) return false;
  dropping_ = true;
  return true;
}

Tell DragPairing::data_received() {
  if (!dropping_) return Tell::Nothing;
  // Both flags are cleared so that the next drag starts fresh, and Drop is told whether or not the
  // files could be read.
  dropping_ = false;
  entered_ = false;
  return Tell::Drop;
}

}  // namespace bramblet::shell
