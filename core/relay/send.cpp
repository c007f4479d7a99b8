/*
 * Sends one item to a peer through the relay service and hands the peer's signed acknowledgement
 * back to the sending thread. relay_send_item builds the whole transfer stream in memory. It then
 * either seals it and queues it on the live connection (when the peer is present and it fits
 * inline_max) or uploads it as a blob over HTTP. Before sending, each path registers a waiter in
 * engine.relay_waiters keyed by the header's iv. route_relay_ack and route_relay_error answer and
 * erase matching waiters, and the sender removes its own entry after its wait in every case.
 */
#include "core/relay/send.h"

#include <limits>
#include <new>

#include "core/relay/http.h"
#include "core/relay/presence.h"
#include "core/relay/session.h"
#include "core/transfer/receive.h"
#include "core/util/random.h"
#include "core/util/saturating.h"
#include "core/util/text.h"

namespace bramblet {

namespace {

// Used when the HTTP request cannot start, when the message cannot be queued, and when the reply
// slot closes.
const char* const kTextLost = "Lost the connection to Bramblet Remote";

// ok and queued are both false; the text is shown to the user as the reason.
SendOutcome failure(std::string text) {
  return SendOutcome{false, false, std::move(text)};
}
// queued true means the service holds the item but the peer has not confirmed it.
SendOutcome success(bool queued) {
  return SendOutcome{true, queued, {}};
}

std::string rejected_text(const Peer& peer) {
  return strf("%s rejected the transfer (different sync key or clock?)", peer.name.c_str());
}

// The outcome of the upload, or nullopt when the blob was accepted.
std::optional<SendOutcome> upload_blob(const RelayLink& link, const Peer& peer,
                                       const Bytes& sealed) {
  // The recipient id goes into the query in lower case, matching how waiters store it.
  RelayHttp post("POST", link.base_url + "/v1/blobs?to=" + ascii_lower(peer.id));
  post.add_header("Authorization: Bearer " + link.token);
  post.add_header("Content-Type: application/octet-stream");
  post.set_body(sealed.data(), sealed.size());
  Result<long> status = post.start();
  // A transport failure, with no status at all, is reported as a lost connection.
  if (!status) return failure(kTextLost);
  long code = *status;
  // Any 2xx status is acceptance; nullopt tells the caller to go on and wait for a confirmation.
  if (code >= 200 && code < 300) return std::nullopt;
  if (code == 400) return failure(strf("%s has not used Bramblet Remote yet", peer.name.c_str()));
  if (code == 413) return failure("it is too large for Bramblet Remote");
  if (code == 429) return failure("Bramblet Remote's data or waiting-file limit is reached");
  // A redirect is not followed and is no acceptance either.
  return failure(strf("Bramblet Remote answered %ld", code));
}

}  // namespace

// Any earlier waiter with the same iv is replaced. It is moved into `replaced`, which lives
// outside the locked block, so its destructor runs only after the table lock is released.
std::shared_ptr<ReplySlot> register_relay_waiter(Engine& engine, const Peer& peer,
                                                 const std::string& iv, bool is_inline) {
  auto slot = std::make_shared<ReplySlot>();
  RelayWaiter waiter{std::make_shared<ReplySender>(slot), ascii_lower(peer.id), is_inline};
  std::optional<RelayWaiter> replaced;
  {
    auto waiters = engine.relay_waiters.lock();
    auto it = waiters->find(iv);
    if (it != waiters->end()) {
      replaced = std::move(it->second);
      waiters->erase(it);
    }
    waiters->emplace(iv, std::move(waiter));
  }
  return slot;
}

// A missing iv is a no-op. `gone` is declared before the lock guard, so the removed waiter is
// destroyed after the lock is released.
void remove_relay_waiter(Engine& engine, const std::string& iv) {
  std::optional<RelayWaiter> gone;
  auto waiters = engine.relay_waiters.lock();
  auto it = waiters->find(iv);
  if (it == waiters->end()) return;
  gone = std::move(it->second);
  waiters->erase(it);
}

// Any unknown code, including an empty one, gets the generic refusal. "offline" is the only code
// that lets relay_send_item fall through to a blob upload.
RelayReply reply_for_error_code(std::string_view code) {
  if (code == "quota")
    return relay_reply::Refused{"the monthly Bramblet Remote data limit is used up"};
  if (code == "offline") return relay_reply::Offline{};
  if (code == "too_large") return relay_reply::Refused{"it is too large for Bramblet Remote"};
  return relay_reply::Refused{"Bramblet Remote refused it"};
}

void route_relay_ack(Engine& engine, const KeySet& keys, const Ack& ack,
                     const DeviceIdBytes& sender) {
  // The iv must be 32 hex characters, the form relay_send_item gives it, and the signature must
  // cover both the iv and the ok flag.
  if (ack.kind != "ack" || ack.iv.size() != 32 || !from_hex(ack.iv)) return;
  if (!verify_hex_sig(keys, ack_signing_text(ack.iv, ack.ok), ack.sig)) return;
  std::string device = device_id_text(sender);
  auto waiters = engine.relay_waiters.lock();
  auto it = waiters->find(ack.iv);
  // An ack from a device other than the one the waiter was registered for is ignored, and the
  // waiter stays for the right one.
  if (it == waiters->end() || it->second.device != device) return;
  it->second.reply->send(relay_reply::Acked{ack.ok});
  // Erasing after sending means a repeated ack for the same iv finds nothing.
  waiters->erase(it);
}

// An error frame carries no iv, so it is routed by the "to" device. A missing or non-text "code"
// stays empty and maps to the generic refusal.
void route_relay_error(Engine& engine, const Json& frame) {
  std::string code;
  if (frame.contains("code")) (void)json_text(frame["code"], code);
  std::string to;
  if (!frame.contains("to") || !json_text(frame["to"], to) || !is_uuid_text(to)) return;
  to = ascii_lower(to);
  RelayReply reply = reply_for_error_code(code);
  auto waiters = engine.relay_waiters.lock();
  for (auto it = waiters->begin(); it != waiters->end();) {
    // Only inline waiters are answered; blob uploads to the same device keep waiting for their own
    // ack. Every inline waiter for that device gets the same reply.
    if (it->second.is_inline && equal_ignore_ascii_case(it->second.device, to)) {
      it->second.reply->send(reply);
      it = waiters->erase(it);
    } else {
      ++it;
    }
  }
}

SendOutcome relay_send_item(Engine& engine, const KeySet& keys, const Peer& peer, Header header,
                            ByteReader& source, const ProgressFn& progress) {
  // The link is copied out under the lock, so the rest of the send runs without holding it; a
  // later disconnect does not change this copy.
  std::optional<RelayLink> link = *engine.relay_link.lock();
  if (!link) return failure("Bramblet Remote is not connected");
  std::optional<DeviceIdBytes> recipient = parse_device_id(peer.id);
  if (!recipient) return failure("That device cannot be reached through Bramblet Remote");

  // A fresh iv and ts for each relay attempt. Sixteen random bytes give the 32 hex characters that
  // route_relay_ack requires.
  header.iv = to_hex(random_bytes16());
  header.ts = now_ms();
  std::string header_json = serialize_header(header);
  // Saturating adds keep a huge header.size from wrapping to a small number. For example, 200
  // bytes of header JSON and a 1000-byte payload give 1240, and both that and its sealed padded
  // size must fit blob_max.
  uint64_t size = sat_add_u(sat_add_u(header_json.size(), header.size), 40);
  if (size > link->blob_max || sealed_padded_size(size) > link->blob_max)
    return failure(
        strf("too large for Bramblet Remote (up to %s). Connect to the same network or "
             "Tailscale",
             format_size(link->blob_max).c_str()));

  Bytes stream;
  try {
    // A large reservation can throw bad_alloc, which is caught below together with any throw from
    // writing the stream.
    stream.reserve(static_cast<size_t>(size));
    VecWriter sink(stream);
    if (Status s = write_transfer_stream(keys, header, source, sink, progress); !s)
      return failure(s.error().text);
  } catch (const std::bad_alloc&) {
    return failure("there is not enough memory to send it through Bramblet Remote");
  }

  const std::string& iv = header.iv;
  // The inline path is used only when presence shows the peer connected and the sealed message
  // fits inline_max; otherwise the item goes straight to the blob upload.
  if (relay_knows_device(engine, peer.id) &&
      sealed_padded_size(stream.size()) <= link->inline_max) {
    // The waiter is registered before queueing, so an ack that arrives before the wait starts
    // still finds it.
    std::shared_ptr<ReplySlot> slot = register_relay_waiter(engine, peer, iv, true);
    // The sealed copy is a temporary here, so it is freed as soon as it is queued.
    if (!queue_relay_message(engine, *recipient, seal(keys, stream.data(), stream.size()))) {
      remove_relay_waiter(engine, iv);
      return failure(kTextLost);
    }
    RelayReply reply;
    // Waits up to kRelayReplyWait (60 s) for an ack, a refusal, an offline notice or the slot
    // closing.
    ReplySlot::Wait waited = slot->wait(kRelayReplyWait, &reply);
    // Removal after the wait covers a timeout; when a reply was routed, the entry is already gone
    // and this is a no-op.
    remove_relay_waiter(engine, iv);
    if (waited == ReplySlot::Wait::TimedOut)
      return failure(strf("%s did not confirm", peer.name.c_str()));
    if (waited == ReplySlot::Wait::Closed) return failure(kTextLost);
    if (auto* acked = std::get_if<relay_reply::Acked>(&reply))
      return acked->ok ? success(false) : failure(rejected_text(peer));
    if (auto* refused = std::get_if<relay_reply::Refused>(&reply)) return failure(refused->text);
    // Offline: the service keeps it as a blob instead.
  }

  // Registered with is_inline false, so route_relay_error never answers it; only an ack can.
  std::shared_ptr<ReplySlot> slot = register_relay_waiter(engine, peer, iv, false);
  std::optional<SendOutcome> refused;
  try {
    Bytes sealed = seal(keys, stream.data(), stream.size());
    // Swapping with an empty buffer frees the plaintext stream before the upload, leaving only the
    // sealed copy in memory.
    Bytes().swap(stream);
    refused = upload_blob(*link, peer, sealed);
  } catch (const std::bad_alloc&) {
    refused = failure("there is not enough memory to send it through Bramblet Remote");
  }
  if (refused) {
    remove_relay_waiter(engine, iv);
    return *refused;
  }
  // A blob the service accepted counts as queued unless an ack arrives. Only an Acked reply
  // changes the outcome; a timeout, a closed slot or any other reply leaves it queued.
  SendOutcome out = success(true);
  // Without presence for the peer, no ack is expected soon, so the sender returns at once instead
  // of waiting 60 s.
  if (relay_knows_device(engine, peer.id)) {
    RelayReply reply;
    if (slot->wait(kRelayReplyWait, &reply) == ReplySlot::Wait::Reply) {
      if (auto* acked = std::get_if<relay_reply::Acked>(&reply))
        out = acked->ok ? success(false) : failure(rejected_text(peer));
    }
  }
  remove_relay_waiter(engine, iv);
  return out;
}

}  // namespace bramblet
