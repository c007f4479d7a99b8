#include "core/json.h"

#include <limits>
#include <set>
#include <vector>

namespace bramblet {

namespace {
struct Refused {};
}  // namespace

std::optional<Json> parse_json_strict(std::string_view text, bool allow_repeated_keys) {
  // nlohmann skips a byte-order mark by itself; the formats read here allow
  // none (settings strips its own before calling).
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;

  // One key set per open object: a repeated key anywhere refuses the
  // document. Depth is counted on every open so a deep document stops before
  // anything large is built.
  std::vector<std::set<std::string>> open_keys;
  std::vector<bool> is_object;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) throw Refused{};
        is_object.push_back(event == Json::parse_event_t::object_start);
        if (is_object.back()) open_keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!is_object.empty()) {
          if (is_object.back()) open_keys.pop_back();
          is_object.pop_back();
        }
        break;
      case Json::parse_event_t::key:
        if (allow_repeated_keys) break;
        if (open_keys.empty() || !open_keys.back().insert(parsed.get<std::string>()).second)
          throw Refused{};
        break;
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                         /*ignore_comments=*/false);
    return j;
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out += dump_compact(Json(std::string(s)));
    return;
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

std::string dump_pretty(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<int64_t> json_i64(const Json& j) {
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> json_u64(const Json& j) {
  // Non-negative integers arrive as number_unsigned; a negative one is
  // number_integer and is refused here.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  return std::nullopt;
}

std::optional<uint32_t> json_u32(const Json& j) {
  auto v = json_u64(j);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint16_t> json_u16(const Json& j) {
  auto v = json_u64(j);
  if (!v || *v > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

bool json_text(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get<std::string>();
  return true;
}

}  // namespace bramblet
