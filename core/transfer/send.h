// Sending clips and files to paired devices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/io.h"
#include "core/keys.h"
#include "core/settings.h"
#include "core/transfer/stream_format.h"
#include "core/util/bytes.h"
#include "core/util/errors.h"

namespace bramblet {

inline constexpr int kConnectTimeoutMs = 5000;
inline constexpr int kShortConnectTimeoutMs = 2000;
inline constexpr int kRecentlySeenMs = 30000;

// The outcome of one item to one device.
struct SendOutcome {
  bool ok = false;
  bool queued = false;  // only when the relay holds the item for later delivery
  std::string error;    // user-facing, when !ok
};

struct FileItem {
  std::filesystem::path path;
  std::string name;
  std::optional<std::string> dir;
};

struct SendFilesResult {
  std::optional<std::string> first_error;
  size_t sent = 0;
  size_t failed = 0;
  bool operator==(const SendFilesResult&) const = default;
};

// Delivers one prepared stream: over the LAN first, through the relay only
// when no connection could be made. Fills the header's size, iv and ts, and
// emits one Transfer event.
SendOutcome send_item(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                      ByteReader& source, uint64_t size, const ProgressFn& progress);

std::string send_error_text(const IoError& err, const Peer& peer);

bool send_clip_to_peer(Engine& engine, const KeySet& keys, const Peer& peer, std::string_view mime,
                       const Bytes& data);

// The number of devices that took the clip, or a user-facing error (text in
// error().text).
Result<size_t> send_clipboard(Engine& engine, std::string_view mime, const Bytes& data,
                              const std::vector<std::string>& ids);

SendFilesResult send_paths_to_peer(Engine& engine, const std::vector<std::filesystem::path>& paths,
                                   std::string_view id);

// Appends every regular file below `folder`, depth first, in listing order.
Status collect_folder(const std::filesystem::path& folder, const std::string& relative,
                      std::vector<FileItem>& items);

std::string file_name_text(const std::filesystem::path& path);
// The last component as the system would name it: none for "/", "" or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

void record_send_failure(Engine& engine, SendFilesResult& result, std::string_view item,
                         std::string_view peer_name, std::string_view error);

// Progress of a file being sent: at most once per 4 MiB.
struct SendProgress {
  Engine& engine;
  std::string label;
  uint64_t size = 0;
  uint64_t last = 0;
};
void send_progress(SendProgress& ctx, uint64_t done);

}  // namespace bramblet
