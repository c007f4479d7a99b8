#include "core/json.h"

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bramblet {

namespace {

// Builds the document from the parser's events, checking as it goes. Every
// open object keeps its keys in a sorted index (key to position), so a
// repeated key is found in O(log n) and a key is appended without the linear
// look-up that the insertion-ordered object does on insert: an object of n
// keys costs O(n log n), not O(n^2). Order and values come out exactly as the
// plain parser builds them: keys in arrival order, a kept repeated key in its
// first place with its last value. Depth is checked on every open so a deep
// document stops before anything large is built.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(bool allow_repeated_keys) : allow_repeated_keys_(allow_repeated_keys) {}

  Json& root() { return root_; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Open& top = open_.back();
    Json::object_t& obj = top.value->get_ref<Json::object_t&>();
    auto [at, added] = top.keys.try_emplace(k, obj.size());
    if (added) {
      obj.emplace_back(std::move(k), nullptr);
      slot_ = &obj.back().second;
      return true;
    }
    if (!allow_repeated_keys_) return false;
    slot_ = &(obj.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Open {
    Json* value;
    // Keys of an open object; empty for an array.
    std::map<std::string, size_t, std::less<>> keys;
  };

  // Where the next value goes: the root, the end of the open array, or the
  // slot the last key made in the open object.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Json&& v) {
    if (open_.size() >= static_cast<size_t>(kMaxJsonDepth)) return false;
    Json* at = place(std::move(v));
    open_.push_back(Open{at, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  bool allow_repeated_keys_;
  Json root_;
  Json* slot_ = nullptr;
  std::vector<Open> open_;
};

}  // namespace

std::optional<Json> parse_json_strict(std::string_view text, bool allow_repeated_keys) {
  // nlohmann skips a byte-order mark by itself; the formats read here allow
  // none (settings strips its own before calling).
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return std::nullopt;

  StrictBuilder builder(allow_repeated_keys);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false))
      return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return std::move(builder.root());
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
