// Initialisation vectors already accepted (persisted in relay-seen.json) and
// those being received now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace bramblet {

inline constexpr int64_t kReplayKeepMs = 87300000;  // 24 h 15 min
inline constexpr size_t kReplayLimit = 20000;

struct ReplayCache {
  std::filesystem::path path;
  std::unordered_map<std::string, int64_t> seen;  // iv -> expiry
  std::unordered_set<std::string> in_flight;
  // The file's text, kept ready while it holds exactly `text_count` entries
  // of `seen`: most accepted transfers only add one.
  std::string text;
  size_t text_count = SIZE_MAX;
};

// Reads relay-seen.json; any failure gives an empty cache (path kept).
ReplayCache load_replay_cache(const std::filesystem::path& path);
std::string serialize_replay_cache(const ReplayCache& cache);

bool reserve_iv(ReplayCache& cache, const std::string& iv, int64_t now);
void release_iv(ReplayCache& cache, const std::string& iv);
void remember_iv(ReplayCache& cache, const std::string& iv, int64_t ts, int64_t now);

}  // namespace bramblet
