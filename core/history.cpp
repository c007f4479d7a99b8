/*
 * Converts history entries to and from the JSON array of history.json and keeps the in-memory log
 * in step with that file. append_history puts a new entry at the front under the history lock,
 * keeps each entry's JSON text cached in HistoryLog::json beside the entries, trims both to
 * kHistoryLimit, and then rewrites the whole file by joining the cached texts. The History event
 * goes out only after the lock is released. parse_history is strict, so one malformed item rejects
 * the whole file.
 */
#include "core/history.h"

#include <vector>

#include "core/engine.h"
#include "core/settings.h"
#include "core/util/clock.h"
#include "core/util/text.h"

namespace bramblet {

Json serialize_entry(const Entry& e) {
  Json j = Json::object();
  j["ts"] = e.ts;
  j["kind"] = e.kind;
  j["text"] = e.text;
  if (e.path) j["path"] = *e.path;
  return j;
}

namespace {

// One entry as dump_compact writes serialize_entry's value, written by hand:
// this runs under the history lock on every append.
std::string entry_json(const Entry& e) {
  std::string out;
  out.reserve(48 + e.kind.size() + e.text.size() + (e.path ? e.path->size() + 10 : 0));
  out += "{\"ts\":";
  out += std::to_string(e.ts);
  out += ",\"kind\":";
  append_json_string(out, e.kind);
  out += ",\"text\":";
  append_json_string(out, e.text);
  if (e.path) {
    out += ",\"path\":";
    append_json_string(out, *e.path);
  }
  out.push_back('}');
  return out;
}

// Builds "[a,b,c]" from texts that are already serialised, reserving the brackets plus one comma
// per text. The comma test relies on every text being non-empty, which entry_json's always are.
template <class Texts>
std::string join_array(const Texts& texts) {
  size_t total = 2;
  for (const std::string& t : texts) total += t.size() + 1;
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (const std::string& t : texts) {
    if (out.size() > 1) out.push_back(',');
    out += t;
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string serialize_history(const std::deque<Entry>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const Entry& e : entries) texts.push_back(entry_json(e));
  return join_array(texts);
}

// An empty array gives an empty history. Keys other than the four known ones are ignored, and
// "path" may be a string or null. A wrong type, or a missing ts, kind or text in any item, gives
// nullopt for the whole file.
std::optional<std::deque<Entry>> parse_history(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::deque<Entry> out;
  for (const Json& item : *parsed) {
    if (!item.is_object()) return std::nullopt;
    Entry e;
    bool has_ts = false, has_kind = false, has_text = false;
    for (const auto& [key, val] : item.items()) {
      if (key == "ts") {
        auto ts = json_i64(val);
        if (!ts) return std::nullopt;
        e.ts = *ts;
        has_ts = true;
      } else if (key == "kind") {
        if (!val.is_string()) return std::nullopt;
        e.kind = val.get<std::string>();
        has_kind = true;
      } else if (key == "text") {
        if (!val.is_string()) return std::nullopt;
        e.text = val.get<std::string>();
        has_text = true;
      } else if (key == "path") {
        if (val.is_string()) {
          e.path = val.get<std::string>();
        } else if (!val.is_null()) {
          return std::nullopt;
        }
      }
    }
    if (!has_ts || !has_kind || !has_text) return std::nullopt;
    out.push_back(std::move(e));
  }
  return out;
}

void append_history(Engine& engine, std::string_view kind, std::string_view text,
                    std::optional<std::string> path) {
  Entry entry{now_ms(), std::string(kind), std::string(text), std::nullopt};
  // The path is made valid UTF-8 so it can be written as a JSON string.
  if (path) entry.path = utf8_lossy(*path);
  {
    auto h = engine.history.lock();
    // The cache counts as in step only when its size equals the entry count, and then only the new
    // entry needs serialising. After loading, the cache is empty: with 200 loaded entries, the
    // push gives 201, the trim gives 200, and all 200 texts are rebuilt. The next append finds 200
    // == 200 and serialises just one.
    bool in_step = h->json.size() == h->size();
    h->push_front(entry);
    if (in_step) h->json.push_front(entry_json(entry));
    while (h->size() > kHistoryLimit) h->pop_back();
    if (!in_step) {
      h->json.clear();
      for (const Entry& e : *h) h->json.push_back(entry_json(e));
    }
    while (h->json.size() > h->size()) h->json.pop_back();
    // A failed write leaves the entry in memory; the next append rewrites all.
    (void)write_file_atomically(engine.data_dir / "history.json", join_array(h->json));
  }
  // Emitted outside the lock, as Engine::emit requires.
  engine.emit(ev::History{std::move(entry)});
}

void append_error(Engine& engine, std::string_view text) {
  append_history(engine, "error", text, std::nullopt);
}

std::vector<Entry> history_snapshot(Engine& engine) {
  auto h = engine.history.lock();
  // A copy, so the caller reads it without holding the history lock.
  return std::vector<Entry>(h->begin(), h->end());
}

}  // namespace bramblet
