// Receiving one transfer stream whose header already passed its checks: a
// clip is handed to the shell, a file lands in the download folder under a
// safe, unused name once its tag is verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/io.h"
#include "core/keys.h"
#include "core/transfer/stream_format.h"
#include "core/util/errors.h"

namespace bramblet {

inline constexpr uint64_t kProgressStep = 4194304;  // 4 MiB
inline constexpr size_t kMaxReceivedNameBytes = 240;
inline constexpr size_t kMaxKeptExtensionBytes = 20;
inline constexpr size_t kMaxFolderSegmentBytes = 255;
inline constexpr int kMaxNameCandidates = 10000;
inline constexpr std::string_view kPartSuffix = ".bramblet-part";
// A clip refused because other clips hold the receive budget (kind Busy).
inline constexpr const char* kClipBudgetBusyText = "Busy receiving other clips";

// Whether a clip of `size` bytes fits the budget for clips not yet verified
// beside the `held` bytes that other receives hold.
inline bool clip_fits_budget(uint64_t held, uint64_t budget, uint64_t size) {
  return size <= budget && held <= budget - size;
}

// Reads the body after the header from `reader` and delivers the item.
// Returns whether the tag was right; the caller answers and handles the
// replay cache. `transport` is "lan" or "remote".
Result<bool> receive_transfer(Engine& engine, const KeySet& keys, const Header& header,
                              std::string_view raw_header, ByteReader& reader,
                              std::string_view transport);

// The name a received file is stored under (never empty, never a path).
std::string clean_file_name(std::string_view name);

// The folder below the download folder that `dir` names, or "Unsafe folder
// name" / "A folder is a link to somewhere else" (invalid data).
Result<std::filesystem::path> safe_subfolder(const std::filesystem::path& download_folder,
                                             std::string_view dir);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with ¹²³),
// whatever follows the first dot, upper or lower case.
bool is_reserved_device_name(std::string_view text);

// Moves the finished temporary file into `folder` under `name`, or under
// "stem (n).ext" when that is taken; never replaces an existing entry.
Result<std::filesystem::path> claim_final_name(const std::filesystem::path& temp_path,
                                               const std::filesystem::path& folder,
                                               std::string_view name);

// One Transfer event for the usage counters.
void report_transfer(Engine& engine, const Header& header, std::string_view direction,
                     std::string_view transport, bool ok);

// "512 B", "1.2 KB", "3.0 MB", "1.50 GB" (binary units).
std::string format_size(uint64_t n);

// Progress of a file being received: at most once per 4 MiB, and once when
// the last byte is stored.
struct ReceiveProgress {
  Engine& engine;
  std::string label;
  uint64_t size = 0;
  uint64_t last = 0;
};
void receive_progress(ReceiveProgress& ctx, uint64_t done);

}  // namespace bramblet
