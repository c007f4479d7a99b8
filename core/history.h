// The activity history: newest first, at most 200 after an append, mirrored
// in history.json.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bramblet {

struct Engine;

struct Entry {
  int64_t ts = 0;
  std::string kind;  // "received", "sent", "error", "info", "clip"
  std::string text;
  std::optional<std::string> path;
  bool operator==(const Entry&) const = default;
};

inline constexpr size_t kHistoryLimit = 200;

// The history, newest first, with each entry's JSON text kept ready: an
// append rewrites history.json without serialising every entry again.
struct HistoryLog : std::deque<Entry> {
  HistoryLog() = default;
  HistoryLog(std::deque<Entry> entries) : std::deque<Entry>(std::move(entries)) {}
  // In step with the entries while the sizes match; rebuilt otherwise.
  std::deque<std::string> json;
};

Json serialize_entry(const Entry& e);
// The compact array of history.json.
std::string serialize_history(const std::deque<Entry>& entries);
// Loading rules of history.json; nullopt when invalid.
std::optional<std::deque<Entry>> parse_history(std::string_view bytes);

void append_history(Engine& engine, std::string_view kind, std::string_view text,
                    std::optional<std::string> path = std::nullopt);
void append_error(Engine& engine, std::string_view text);
std::vector<Entry> history_snapshot(Engine& engine);

}  // namespace bramblet
