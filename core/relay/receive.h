// Receiving through the relay: inline streams and blobs, their checks, the
// replay guard and the signed acknowledgement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine.h"
#include "core/io.h"
#include "core/json.h"
#include "core/relay/context.h"
#include "core/relay/queues.h"

namespace bramblet {

inline constexpr int64_t kRelayInlineMaxAgeMs = 900000;
inline constexpr int64_t kRelayBlobMaxAgeMs = 87300000;
// A hostile service cannot queue without end: jobs beyond these are dropped
// like a failed download (a blob stays on the service for a later notice).
inline constexpr size_t kInlineJobLimit = 16;
inline constexpr size_t kBlobJobLimit = 256;
// Blobs kept on the service because the clip budget was in use, tried again
// by "relay-blob" once it has room; more wait for a later notice.
inline constexpr size_t kBusyBlobLimit = 32;

namespace relay_job {
struct Inline {
  Bytes payload;
  DeviceIdBytes from{};
};
struct Blob {
  std::string id;
  std::string from;  // lower case
};
}  // namespace relay_job
using RelayJob = std::variant<relay_job::Inline, relay_job::Blob>;
using RelayJobQueue = BlockingQueue<RelayJob>;

namespace receipt {
struct Accepted {
  std::string iv;
  bool verified = false;
};
struct Duplicate {};
struct Failed {
  IoError error;
};
// Refused only because other clips hold the receive budget; `size` is what
// the clip needs of it. Not the sender's fault: the same stream fits later.
struct Busy {
  IoError error;
  uint64_t size = 0;
};
}  // namespace receipt
using RelayReceipt =
    std::variant<receipt::Accepted, receipt::Duplicate, receipt::Failed, receipt::Busy>;

struct Ack {
  std::string iv;
  std::string kind;
  bool ok = false;
  std::string sig;
};
std::string ack_signing_text(std::string_view iv, bool ok);
std::string serialize_ack(const Ack& ack);
std::optional<Ack> parse_ack(std::string_view bytes);

bool has_bad_blob_id_char(std::string_view id);
// A "blob" notice as a job, or nullopt when it is refused.
std::optional<relay_job::Blob> blob_job_from(const Json& frame);

void send_relay_job(RelayJobQueue& queue, RelayJob job);

RelayReceipt handle_relay_transfer(Engine& engine, const KeySet& keys, const DeviceIdBytes& sender,
                                   ByteReader& reader, int64_t max_age_ms);
void send_relay_ack(Engine& engine, const KeySet& keys, const DeviceIdBytes& sender,
                    const RelayReceipt& receipt);
// One job, as the workers handle it (exposed for tests). A blob refused as
// busy stays on the service; the result then is what it needs of the clip
// budget.
std::optional<uint64_t> handle_relay_job(Engine& engine, RelayJob job);

// Body of "relay-in" and "relay-blob".
[[noreturn]] void relay_inbound_worker(EnginePtr engine, std::shared_ptr<RelayJobQueue> jobs);

}  // namespace bramblet
