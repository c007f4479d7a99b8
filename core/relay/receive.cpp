#include "core/relay/receive.h"

#include <chrono>
#include <deque>
#include <new>

#include "core/history.h"
#include "core/relay/http.h"
#include "core/relay/session.h"
#include "core/settings.h"
#include "core/transfer/receive.h"
#include "core/transfer/replay_cache.h"
#include "core/transfer/stream_format.h"
#include "core/util/random.h"
#include "core/util/saturating.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

void append_relay_failure(Engine& engine, const std::string& text) {
  append_history(engine, "error", "Incoming Bramblet Remote transfer failed: " + text);
}

IoError sender_mismatch() {
  return io_error(IoKind::InvalidData, "The sender does not match");
}

// A reader over bytes the caller keeps.
RelayReceipt receive_inline(Engine& engine, const RelayContext& ctx, const relay_job::Inline& job) {
  MemReader reader(job.payload.data(), job.payload.size());
  return handle_relay_transfer(engine, *ctx.keys, job.from, reader, kRelayInlineMaxAgeMs);
}

std::string auth_header(const std::string& token) {
  return "Authorization: Bearer " + token;
}

// nullopt when the job is done with; otherwise the blob was refused only
// because the clip budget is in use, and stays on the service.
std::optional<uint64_t> handle_blob(Engine& engine, const RelayContext& ctx,
                                    const relay_job::Blob& job) {
  std::optional<RelayLink> link = *engine.relay_link.lock();
  if (!link) return std::nullopt;
  std::optional<DeviceIdBytes> sender = parse_device_id(job.from);
  if (!sender) return std::nullopt;
  std::string blob_url = link->base_url + "/v1/blobs/" + job.id;
  RelayReceipt receipt;
  {
    RelayHttp get("GET", blob_url);
    get.add_header(auth_header(link->token));
    Result<long> status = get.start();
    // Only a 2xx answer is the blob; anything else leaves it on the service.
    if (!status || *status < 200 || *status >= 300) return std::nullopt;
    LimitReader limited(get, sat_add_u(link->blob_max, 16));
    uint8_t iv[16];
    if (Status s = read_exact(limited, iv, sizeof iv); !s) {
      receipt = receipt::Failed{s.error()};
    } else {
      UnsealReader body(limited, seal_cipher(*ctx.keys, iv));
      receipt = handle_relay_transfer(engine, *ctx.keys, *sender, body, kRelayBlobMaxAgeMs);
    }
  }
  // Neither logged nor deleted: the worker tries it again once the budget
  // has room, and a later notice or session finds it on the service.
  if (auto* busy = std::get_if<receipt::Busy>(&receipt)) return busy->size;
  send_relay_ack(engine, *ctx.keys, *sender, receipt);
  auto* failed = std::get_if<receipt::Failed>(&receipt);
  if (failed && failed->error.kind != IoKind::InvalidData) return std::nullopt;
  RelayHttp del("DELETE", blob_url);
  del.add_header(auth_header(link->token));
  (void)del.start();
  return std::nullopt;
}

// A blob kept on the service while the clip budget was in use.
struct BusyBlob {
  relay_job::Blob job;
  uint64_t size = 0;
};

constexpr auto kBusyRecheck = std::chrono::milliseconds(250);

std::optional<uint64_t> run_job(Engine& engine, RelayJob job) {
  try {
    return handle_relay_job(engine, std::move(job));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Runs one job; a blob refused as busy waits in `busy` for room in the
// budget, or, when too many already wait, for a later notice.
void run_and_keep_busy(Engine& engine, RelayJob job, std::deque<BusyBlob>& busy) {
  std::optional<relay_job::Blob> blob;
  if (auto* b = std::get_if<relay_job::Blob>(&job)) {
    blob = *b;
    // A new notice of a blob that already waits takes its place.
    std::erase_if(busy, [&](const BusyBlob& w) { return w.job.id == b->id; });
  }
  std::optional<uint64_t> need = run_job(engine, std::move(job));
  if (!need || !blob) return;
  if (busy.size() < kBusyBlobLimit) {
    busy.push_back(BusyBlob{std::move(*blob), *need});
    return;
  }
  append_relay_failure(engine, kClipBudgetBusyText);
}

// Takes each waiting blob again whose clip now fits. Without a relay context
// they are dropped like any job; without a connection they wait for one.
void retry_busy(Engine& engine, std::deque<BusyBlob>& busy) {
  if (busy.empty()) return;
  if (!relay_context(engine)) {
    busy.clear();
    return;
  }
  for (size_t n = busy.size(); n > 0 && !busy.empty(); --n) {
    if (!relay_connected(engine)) return;
    BusyBlob next = std::move(busy.front());
    busy.pop_front();
    if (!clip_fits_budget(engine.clip_bytes_held.load(), engine.receive_limits.clip_budget,
                          next.size)) {
      busy.push_back(std::move(next));
      continue;
    }
    run_and_keep_busy(engine, std::move(next.job), busy);
  }
}

}  // namespace

std::string ack_signing_text(std::string_view iv, bool ok) {
  return strf("ack|%.*s|%s", static_cast<int>(iv.size()), iv.data(), ok ? "1" : "0");
}

std::string serialize_ack(const Ack& ack) {
  Json j = Json::object();
  j["iv"] = ack.iv;
  j["kind"] = ack.kind;
  j["ok"] = ack.ok;
  j["sig"] = ack.sig;
  return dump_compact(j);
}

std::optional<Ack> parse_ack(std::string_view bytes) {
  std::optional<Json> j = parse_json_strict(bytes);
  if (!j) return std::nullopt;
  Ack ack;
  if (j->is_array()) {
    if (j->size() != 4 || !(*j)[0].is_boolean()) return std::nullopt;
    ack.ok = (*j)[0].get<bool>();
    if (!json_text((*j)[1], ack.kind) || !json_text((*j)[2], ack.iv) ||
        !json_text((*j)[3], ack.sig))
      return std::nullopt;
    return ack;
  }
  if (!j->is_object()) return std::nullopt;
  for (const char* key : {"iv", "kind", "ok", "sig"})
    if (!j->contains(key)) return std::nullopt;
  if (!(*j)["ok"].is_boolean()) return std::nullopt;
  ack.ok = (*j)["ok"].get<bool>();
  if (!json_text((*j)["iv"], ack.iv) || !json_text((*j)["kind"], ack.kind) ||
      !json_text((*j)["sig"], ack.sig))
    return std::nullopt;
  return ack;
}

bool has_bad_blob_id_char(std::string_view id) {
  for (char c : id) {
    bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!good) return true;
  }
  return false;
}

std::optional<relay_job::Blob> blob_job_from(const Json& frame) {
  std::string id, from;
  if (!frame.contains("id") || !json_text(frame["id"], id)) return std::nullopt;
  if (id.empty() || id.size() > 128 || has_bad_blob_id_char(id)) return std::nullopt;
  if (!frame.contains("from") || !json_text(frame["from"], from) || !is_uuid_text(from))
    return std::nullopt;
  return relay_job::Blob{std::move(id), ascii_lower(from)};
}

void send_relay_job(RelayJobQueue& queue, RelayJob job) {
  (void)queue.push(std::move(job));
}

RelayReceipt handle_relay_transfer(Engine& engine, const KeySet& keys, const DeviceIdBytes& sender,
                                   ByteReader& reader, int64_t max_age_ms) {
  int64_t now = now_ms();
  Result<ReadHeader> read = read_transfer_header(reader, now, max_age_ms);
  if (!read) return receipt::Failed{read.error()};
  const Header& header = read->header;
  std::string own_id = settings_snapshot(engine).device_id;
  std::optional<DeviceIdBytes> from = parse_device_id(header.from);
  if (header.iv.size() != 32 || !from_hex(header.iv) || !from || *from != sender ||
      equal_ignore_ascii_case(header.from, own_id))
    return receipt::Failed{sender_mismatch()};
  if (!reserve_iv(*engine.replay_cache.lock(), header.iv, now)) return receipt::Duplicate{};

  Result<bool> outcome = [&]() -> Result<bool> {
    try {
      return receive_transfer(engine, keys, header, read->raw, reader, "remote");
    } catch (const std::bad_alloc&) {
      return io_error(IoKind::Other, "out of memory");
    }
  }();
  if (outcome.ok() && outcome.value()) {
    // Remembered across restarts like a LAN transfer: a captured frame or a
    // blob announced again must not deliver an old item a second time.
    remember_iv(*engine.replay_cache.lock(), header.iv, header.ts, now);
    return receipt::Accepted{header.iv, true};
  }
  release_iv(*engine.replay_cache.lock(), header.iv);
  if (!outcome.ok() && outcome.error().kind == IoKind::Busy)
    return receipt::Busy{outcome.error(), header.size};
  if (!outcome.ok()) return receipt::Failed{outcome.error()};
  return receipt::Accepted{header.iv, false};
}

void send_relay_ack(Engine& engine, const KeySet& keys, const DeviceIdBytes& sender,
                    const RelayReceipt& receipt) {
  if (auto* failed = std::get_if<receipt::Failed>(&receipt)) {
    append_relay_failure(engine, failed->error.text);
    return;
  }
  if (auto* busy = std::get_if<receipt::Busy>(&receipt)) {
    append_relay_failure(engine, busy->error.text);
    return;
  }
  auto* accepted = std::get_if<receipt::Accepted>(&receipt);
  if (!accepted) return;
  if (!accepted->verified)
    append_error(engine, "Rejected data from Bramblet Remote with a wrong signature.");
  Ack ack{accepted->iv, "ack", accepted->verified,
          sign_hex(keys, ack_signing_text(accepted->iv, accepted->verified))};
  (void)queue_relay_message(engine, sender, seal(keys, serialize_ack(ack)));
}

std::optional<uint64_t> handle_relay_job(Engine& engine, RelayJob job) {
  std::optional<RelayContext> ctx = relay_context(engine);
  if (!ctx) return std::nullopt;
  if (auto* in = std::get_if<relay_job::Inline>(&job)) {
    // An inline clip refused as busy is logged and not acknowledged: its
    // sender learns it did not arrive.
    RelayReceipt receipt = receive_inline(engine, *ctx, *in);
    send_relay_ack(engine, *ctx->keys, in->from, receipt);
    return std::nullopt;
  }
  return handle_blob(engine, *ctx, std::get<relay_job::Blob>(job));
}

void relay_inbound_worker(EnginePtr engine, std::shared_ptr<RelayJobQueue> jobs) {
  std::deque<BusyBlob> busy;
  for (;;) {
    std::optional<RelayJob> job = busy.empty() ? jobs->pop() : jobs->pop_for(kBusyRecheck);
    if (job) run_and_keep_busy(*engine, std::move(*job), busy);
    retry_busy(*engine, busy);
  }
}

}  // namespace bramblet
