/*
 * Keeps the ivs of accepted transfers, each with an expiry time in milliseconds, as a JSON object
 * file, plus an in-memory set of ivs whose transfer is still running. A receive calls reserve_iv
 * before reading a body, then remember_iv when it succeeds (which records the expiry and rewrites
 * the file) or release_iv when it fails. Loading is all or nothing.
 */
#include "core/replay_cache.h"

#include "core/json.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/util.h"

namespace bramblet {

ReplayCache load_replay_cache(const std::filesystem::path& path) {
  ReplayCache cache;
  cache.path = path;
  auto text = read_whole_file(path);
  // An unreadable, unparsable or non-object file gives an empty cache that is still bound to the
  // path, so the next remember_iv rewrites it.
  if (!text) return cache;
  // This file keeps the last value of a repeated key.
  auto parsed = parse_json_strict(*text, /*allow_repeated_keys=*/true);
  if (!parsed) return cache;
  if (!parsed->is_object()) return cache;
  // Entries are gathered apart and moved in only at the end, so one non-integer value discards
  // every entry.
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
  Json j = Json::object();
  for (const auto& [iv, expiry] : cache.seen) j[iv] = expiry;
  return dump_compact(j);
}

bool reserve_iv(ReplayCache& cache, const std::string& iv, int64_t now) {
  auto it = cache.seen.find(iv);
  // A remembered iv is refused until its expiry has passed (an expiry equal to now still refuses).
  // insert reports false when another connection already holds the iv.
  if (it != cache.seen.end() && it->second >= now) return false;
  return cache.in_flight.insert(iv).second;
}

void release_iv(ReplayCache& cache, const std::string& iv) {
  cache.in_flight.erase(iv);
}

void remember_iv(ReplayCache& cache, const std::string& iv, int64_t ts, int64_t now) {
  cache.in_flight.erase(iv);
  std::erase_if(cache.seen, [now](const auto& kv) { return kv.second < now; });
  // Expired entries are dropped first. Only when the cache is still full is the entry with the
  // smallest expiry evicted, found by a linear scan.
  if (cache.seen.size() >= kReplayLimit) {
    auto oldest = cache.seen.begin();
    for (auto it = cache.seen.begin(); it != cache.seen.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    cache.seen.erase(oldest);
  }
  // Counting from the later of ts and now means a header stamped ahead of the clock is kept that
  // much longer. A failed write leaves the entry in memory only.
  cache.seen[iv] = sat_add(std::max(ts, now), kReplayKeepMs);
  (void)write_file_atomically(cache.path, serialize_replay_cache(cache));
}

}  // namespace bramblet
