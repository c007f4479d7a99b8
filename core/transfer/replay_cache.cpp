/*
 * Keeps the record of accepted initialisation vectors on disk. load_replay_cache reads the record
 * back. reserve_iv claims an iv while its stream is received. release_iv or remember_iv then ends
 * that claim, and remember_iv also stores the iv with an expiry and rewrites the file. remember_iv
 * extends the cached text by one member when nothing else changed, and rebuilds it otherwise.
 */
#include "core/transfer/replay_cache.h"

#include "core/json.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/util/saturating.h"

namespace bramblet {

ReplayCache load_replay_cache(const std::filesystem::path& path) {
  ReplayCache cache;
  cache.path = path;
  auto text = read_whole_file(path);
  if (!text) return cache;
  // This file keeps the last value of a repeated key.
  auto parsed = parse_json_strict(*text, /*allow_repeated_keys=*/true);
  if (!parsed) return cache;
  if (!parsed->is_object()) return cache;
  // The map is filled aside and moved in only at the end, so a file with any non-integer value
  // leaves `seen` empty rather than half loaded.
  std::unordered_map<std::string, int64_t> seen;
  for (const auto& [key, val] : parsed->items()) {
    auto expiry = json_i64(val);
    if (!expiry) return cache;
    seen[key] = *expiry;
  }
  cache.seen = std::move(seen);
  return cache;
}

std::string serialize_replay_cache(const ReplayCache& cache) {
  // Written by hand: building an insertion-ordered object would search all
  // keys on every insert, and this runs under the cache lock on every
  // accepted transfer.
  std::string out;
  out.reserve(cache.seen.size() * 56 + 2);
  out.push_back('{');
  bool first = true;
  for (const auto& [iv, expiry] : cache.seen) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, iv);
    out.push_back(':');
    out += std::to_string(expiry);
  }
  out.push_back('}');
  return out;
}

// Refuses an iv that is still unexpired in `seen` (an expiry equal to `now` still blocks) or that
// is already in flight; an expired entry no longer blocks.
bool reserve_iv(ReplayCache& cache, const std::string& iv, int64_t now) {
  auto it = cache.seen.find(iv);
  if (it != cache.seen.end() && it->second >= now) return false;
  return cache.in_flight.insert(iv).second;
}

void release_iv(ReplayCache& cache, const std::string& iv) {
  cache.in_flight.erase(iv);
}

void remember_iv(ReplayCache& cache, const std::string& iv, int64_t ts, int64_t now) {
  cache.in_flight.erase(iv);
  // The cached text can only be extended when it matches `seen` exactly and the iv is new; the
  // purge or eviction below makes it stale.
  bool in_step = cache.text_count == cache.seen.size() && !cache.seen.count(iv);
  if (std::erase_if(cache.seen, [now](const auto& kv) { return kv.second < now; }) > 0)
    in_step = false;
  // At the limit, the entry with the smallest expiry is found by a linear scan and evicted, so
  // `seen` never grows past kReplayLimit.
  if (cache.seen.size() >= kReplayLimit) {
    auto oldest = cache.seen.begin();
    for (auto it = cache.seen.begin(); it != cache.seen.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    cache.seen.erase(oldest);
    in_step = false;
  }
  // Expiry counts from the later of the sender's clock and ours, saturated against overflow; e.g.
  // ts 1000 and now 2000 give 2000 + 87300000.
  int64_t expiry = sat_add(std::max(ts, now), kReplayKeepMs);
  cache.seen[iv] = expiry;
  if (in_step && cache.text.size() >= 2) {
    // The same object with one more member at its end.
    cache.text.pop_back();
    // After the closing brace is popped, a text of just "{" has no members, so no comma goes in.
    if (cache.text.size() > 1) cache.text.push_back(',');
    append_json_string(cache.text, iv);
    cache.text.push_back(':');
    cache.text += std::to_string(expiry);
    cache.text.push_back('}');
  } else {
    cache.text = serialize_replay_cache(cache);
  }
  cache.text_count = cache.seen.size();
  (void)write_file_atomically(cache.path, cache.text);
}

}  // namespace bramblet
