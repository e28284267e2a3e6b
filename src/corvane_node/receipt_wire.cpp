/*
 * Turns finished jobs into signed receipts and checks received ones, moving between the wire type
 * JobReceipt and the record ReceiptV2, which does the digests and signing. On the serving side
 * build_server_receipt fills a record, signs it and converts it to the wire type. On the
 * requesting side countersign converts back, runs its checks and only then adds the second
 * signature, after which final_digest can name the job. Both sides share the helpers for the usage
 * digest and the endpoint seconds, so a change to either must reach both ends. Nothing is kept
 * between calls.
 */
#include "corvane_node/receipt_wire.hpp"

#include <boost/json/object.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "corvane_identity/installation.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/quote.hpp"

namespace corvane_node::receipt_wire {
namespace {

namespace texts = serving_texts;
using Kind = ReceiptWireError::Kind;
using corvane_eligibility::receipt_v2::ReceiptError;

constexpr std::array<std::string_view, 6> kPresets = {"fast",    "balanced", "deep",
                                                      "verified", "maximum", "unspecified"};

// The result converts to the std::expected of whichever function returns it, so one helper serves
// different return types.
template <Kind K, class... Args>
std::unexpected<ReceiptWireError> fail(Args&&... args) {
  return std::unexpected(ReceiptWireError::make<K>(std::forward<Args>(args)...));
}

// A negative span is raised to 0 before the cast: an end 3 seconds before the start would
// otherwise become 18446744073709551613.
std::uint64_t endpoint_seconds_between(const platform::codec::DateTime& started,
                                       const platform::codec::DateTime& ended) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, platform::codec::whole_seconds_between(ended, started)));
}

// The receipt's own lists and times agree with its digests and counts.
std::expected<void, ReceiptWireError> check_recomputable(const ReceiptV2& r) {
  auto cohort = ReceiptV2::cohort_digest_of(r.peers);
  // Failing to compute the digest is a Receipt error; CohortMismatch is kept for a digest that was
  // computed and differs.
  if (!cohort)
    return std::unexpected(ReceiptWireError::make<Kind::Receipt>(cohort.error().to_string()));
  if (*cohort != r.cohort_digest) return fail<Kind::CohortMismatch>();
  const auto started = platform::codec::parse_rfc3339(r.started_at);
  const auto ended = platform::codec::parse_rfc3339(r.ended_at);
  // A time that does not parse is reported like a wrong count. Times 7 seconds apart need
  // endpoint_seconds to be exactly 7.
  if (!started || !ended || endpoint_seconds_between(*started, *ended) != r.endpoint_seconds)
    return fail<Kind::EndpointMismatch>();
  return {};
}

// The server's signature over the receipt without both signatures, under the key its peer id
// names.
bool server_signature_verifies(const ReceiptV2& r,
                               const platform::crypto::Ed25519VerifyingKey& key) {
  const auto signature =
      platform::codec::base64_decode(r.server_signature, platform::codec::Base64Form::UrlSafeNoPad);
  // A signature that cannot be decoded counts as one that does not verify, so the caller has a
  // single failure to report.
  if (!signature) return false;
  const auto bytes = r.canonical_with(false, false);
  return bytes && key.verify(*bytes, *signature);
}

}  // namespace

// The server writes this value and countersign recomputes it, so another key name or prefix here
// makes nodes with differing builds disagree with UsageMismatch.
std::string usage_digest_of(std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::uint32_t prefill_ms, std::uint32_t decode_ms) {
  boost::json::object o;
  o["completion_tokens"] = completion_tokens;
  o["decode_ms"] = decode_ms;
  o["prefill_ms"] = prefill_ms;
  o["prompt_tokens"] = prompt_tokens;
  // Four unsigned integers: the canonical writer has nothing to refuse.
  const auto bytes = corvane_types::canonical::canonical_json(o).value();
  // The text is always 71 characters: 7 for the prefix and 64 hex digits for the 32 bytes.
  return "sha256:" + platform::codec::hex_encode(platform::crypto::sha256(bytes));
}

std::expected<JobReceipt, ReceiptWireError> receipt_to_wire(const ReceiptV2& receipt) {
  // The two types meet only through JSON; no field is copied by hand here.
  auto wire = JobReceipt::deserialize(receipt.to_json());
  if (!wire) return fail<Kind::Conversion>(wire.error().to_string());
  return std::move(*wire);
}

std::expected<ReceiptV2, ReceiptWireError> wire_to_receipt(const JobReceipt& receipt) {
  auto record = ReceiptV2::from_json(receipt.serialize());
  if (!record) return fail<Kind::Conversion>(record.error().to_string());
  return std::move(*record);
}

// The context's key must be set, since it is dereferenced at once. The string views need to last
// only for this call, because they are copied into the record.
std::expected<JobReceipt, ReceiptWireError> build_server_receipt(const ReceiptContext& c) {
  using corvane_identity::installation::installation_id_for;
  using corvane_identity::installation::peer_id_for;
  const auto& public_key = c.key->public_key();
  ReceiptV2 r;
  // The server's ids are derived from the signing key, which lets the other side get the verifying
  // key back from the peer id.
  r.peers = {
      ReceiptPeer{c.requester.peer_id, c.requester.installation_id,
                  std::string(texts::kRoleRequester)},
      ReceiptPeer{peer_id_for(public_key), installation_id_for(public_key),
                  std::string(texts::kRoleServer)},
  };
  r.request_id = std::string(c.request_id);
  r.profile_id = std::string(c.profile_id);
  r.preset = std::string(texts::kPresetUnspecified);
  r.mode_id = std::string(texts::kModeSingle);
  // The digest is taken over r.peers, so the list must be complete by now.
  auto cohort = ReceiptV2::cohort_digest_of(r.peers);
  if (!cohort)
    return std::unexpected(ReceiptWireError::make<Kind::Receipt>(cohort.error().to_string()));
  r.cohort_digest = std::move(*cohort);
  r.started_at = platform::codec::format_rfc3339(c.started);
  r.ended_at = platform::codec::format_rfc3339(c.ended);
  r.outcome = std::string(c.outcome);
  // The receiver recomputes this from the two formatted times above, so both ways must give the
  // same whole seconds.
  r.endpoint_seconds = endpoint_seconds_between(platform::codec::utc_date_time(c.started),
                                                platform::codec::utc_date_time(c.ended));
  r.usage_digest = usage_digest_of(c.usage.prompt_tokens, c.usage.completion_tokens,
                                   c.usage.prefill_ms, c.usage.decode_ms);
  // countersign does not read these budgets; it compares against the max_tokens its own caller
  // passes.
  boost::json::object budgets;
  budgets["deadline_ms"] = c.deadline_ms;
  budgets["max_tokens"] = c.max_tokens;
  r.budgets = std::move(budgets);
  r.accepted_tokens = c.accepted_tokens;
  // When the requester has seen the usage, it wants both token counts equal to completion_tokens:
  // 38 accepted beside 40 completed is refused there.
  r.verified_tokens = c.usage.completion_tokens;
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  if (auto signed_ok = r.sign_server(*c.key); !signed_ok)
    return std::unexpected(ReceiptWireError::make<Kind::Receipt>(signed_ok.error().to_string()));
  return receipt_to_wire(r);
}

// Works on its own record, so the receipt passed in stays unchanged, and the first failed check
// ends the call before anything is signed.
std::expected<JobReceipt, ReceiptWireError> countersign(
    const JobReceipt& receipt, const platform::crypto::Ed25519SigningKey& key,
    std::string_view session_peer, const std::optional<std::string>& negotiated_preset,
    const std::optional<UsageCounts>& seen_usage, std::optional<std::uint32_t> max_tokens,
    const SessionProof& session) {
  auto record = wire_to_receipt(receipt);
  if (!record) return std::unexpected(std::move(record.error()));
  auto& r = *record;

  // Membership is tested first, so the later preset errors only carry known names; the unknown
  // text is quoted.
  if (std::find(kPresets.begin(), kPresets.end(), r.preset) == kPresets.end())
    return fail<Kind::PresetOutside>(platform::json::debug_quote(r.preset));
  // With "fast" negotiated only "fast" passes, and even "unspecified" is a mismatch. With nothing
  // negotiated only "unspecified" passes.
  if (negotiated_preset) {
    if (r.preset != *negotiated_preset)
      return fail<Kind::PresetMismatch>(r.preset, *negotiated_preset);
  } else if (r.preset != texts::kPresetUnspecified) {
    return fail<Kind::PresetUnnegotiated>(r.preset);
  }

  const auto server = std::find_if(r.peers.begin(), r.peers.end(),
                                   [](const ReceiptPeer& p) { return p.role == texts::kRoleServer; });
  if (server == r.peers.end()) return fail<Kind::NoServerPeer>();
  if (server->peer_id != session_peer)
    return fail<Kind::ServerMismatch>(server->peer_id, std::string(session_peer));

  const auto own = corvane_identity::installation::installation_id_for(key.public_key());
  bool has_requester = false;
  // The loop does not stop at the first match: each requester member must belong to this
  // installation, so a second one from elsewhere is refused too.
  for (const auto& p : r.peers) {
    if (p.role != texts::kRoleRequester) continue;
    if (p.installation_id != own) return fail<Kind::OtherInstallation>();
    has_requester = true;
  }
  // A receipt that names no requester would be a countersigned record of nobody's job.
  if (!has_requester) return fail<Kind::NoRequesterPeer>();

  // The server member is the session peer, so the session's key is the key its id names.
  if (!session.peer_proven) {
    const auto* peer_key = session.peer_key;
    // Declared outside the inner block because peer_key may point into it until the signature is
    // checked.
    std::optional<platform::crypto::Ed25519VerifyingKey> read;
    if (!peer_key) {
      read = key_of_peer(server->peer_id);
      if (read) peer_key = &*read;
    }
    // A peer id that yields no key ends in the same error as a signature that fails.
    if (!peer_key || !server_signature_verifies(r, *peer_key))
      return fail<Kind::ServerSignature>(server->peer_id);
  }
  // Runs for proven sessions too, since a proven peer says nothing about whether the receipt
  // agrees with itself.
  if (auto same = check_recomputable(r); !same) return std::unexpected(std::move(same.error()));
  if (seen_usage) {
    if (usage_digest_of(seen_usage->prompt_tokens, seen_usage->completion_tokens,
                        seen_usage->prefill_ms, seen_usage->decode_ms) != r.usage_digest)
      return fail<Kind::UsageMismatch>();
    // The counts are signed beside the digest: they must say what it says.
    if (r.verified_tokens != seen_usage->completion_tokens ||
        r.accepted_tokens != seen_usage->completion_tokens)
      return fail<Kind::TokensMismatch>();
  }
  // Applies even when no usage was given. With a budget of 100, a count of 100 passes and 101
  // fails; the error names the larger of the two counts.
  if (max_tokens && (r.verified_tokens > *max_tokens || r.accepted_tokens > *max_tokens))
    return fail<Kind::OverBudget>(std::to_string(std::max(r.verified_tokens, r.accepted_tokens)),
                                  std::to_string(*max_tokens));

  // The server's signature still holds afterwards, as it covers the record without either
  // signature.
  if (auto signed_ok = r.sign_requester(key); !signed_ok)
    return std::unexpected(ReceiptWireError::make<Kind::Receipt>(signed_ok.error().to_string()));
  return receipt_to_wire(r);
}

std::optional<platform::crypto::Ed25519VerifyingKey> key_of_peer(std::string_view peer_id) {
  const auto public_key = corvane_identity::installation::public_key_from_peer_id(peer_id);
  if (!public_key) return std::nullopt;
  // The bytes taken from an id can still be refused as a key; the caller sees no difference
  // between the two cases.
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(*public_key);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Call it on what countersign returned: the requester's signature is part of what is digested, so
// the receipt before countersigning gives another value.
std::expected<std::string, ReceiptWireError> final_digest(const JobReceipt& receipt) {
  auto record = wire_to_receipt(receipt);
  if (!record) return std::unexpected(std::move(record.error()));
  auto digest = record->receipt_digest();
  if (!digest)
    return std::unexpected(ReceiptWireError::make<Kind::Receipt>(digest.error().to_string()));
  return std::move(*digest);
}

}  // namespace corvane_node::receipt_wire
