#pragma once
// The job receipt as it travels in `completed`: the serving node builds and signs it, the
// requesting node checks it against its session and countersigns it, and the final digest
// names the job towards the hub.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_eligibility/receipt_v2.hpp"
#include "corvane_node/serving_texts.hpp"
#include "corvane_transport/message.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_node::receipt_wire {

using corvane_eligibility::receipt_v2::ReceiptPeer;
using corvane_eligibility::receipt_v2::ReceiptV2;
using corvane_transport::message::JobReceipt;

struct ReceiptWireErrorSpec {
  enum class Kind : std::uint8_t {
    Conversion,          // the JSON reader's or writer's text
    Receipt,             // the receipt record's own error
    PresetOutside,       // the preset, quoted
    PresetMismatch,      // the preset, the negotiated one
    PresetUnnegotiated,  // the preset
    NoServerPeer,
    ServerMismatch,  // the member's peer id, the session peer's
    OtherInstallation,
    NoRequesterPeer,
    ServerSignature,  // the server's peer id
    CohortMismatch,
    EndpointMismatch,
    UsageMismatch,
    TokensMismatch,
    OverBudget,  // the claimed tokens, the budget
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Conversion, serving_texts::kLowerText},
      {Kind::Receipt, serving_texts::kLowerText},
      {Kind::PresetOutside, serving_texts::kPresetOutside},
      {Kind::PresetMismatch, serving_texts::kPresetMismatch},
      {Kind::PresetUnnegotiated, serving_texts::kPresetUnnegotiated},
      {Kind::NoServerPeer, serving_texts::kNoServerPeer},
      {Kind::ServerMismatch, serving_texts::kServerMismatch},
      {Kind::OtherInstallation, serving_texts::kOtherInstallation},
      {Kind::NoRequesterPeer, serving_texts::kNoRequesterPeer},
      {Kind::ServerSignature, serving_texts::kServerSignatureInvalid},
      {Kind::CohortMismatch, serving_texts::kCohortMismatch},
      {Kind::EndpointMismatch, serving_texts::kEndpointMismatch},
      {Kind::UsageMismatch, serving_texts::kUsageMismatch},
      {Kind::TokensMismatch, serving_texts::kTokensMismatch},
      {Kind::OverBudget, serving_texts::kOverBudget},
  };
};
using ReceiptWireError = platform::error::Error<ReceiptWireErrorSpec>;

// The four usage counters of one job.
struct UsageCounts {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t prefill_ms = 0;
  std::uint32_t decode_ms = 0;
};

// What the serving side knows of one finished job.
struct ReceiptContext {
  ReceiptPeer requester;  // its role is not read
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
  std::string_view request_id;
  std::string_view profile_id;
  const platform::crypto::Ed25519SigningKey* key = nullptr;
  std::string_view outcome;  // "stop", "length", "cancelled" or "error"
  std::uint32_t accepted_tokens = 0;
  UsageCounts usage;
  std::uint32_t deadline_ms = 0;
  std::uint32_t max_tokens = 0;
};

// "sha256:" + hex SHA-256 of the canonical object of the four counters.
std::string usage_digest_of(std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::uint32_t prefill_ms, std::uint32_t decode_ms);

std::expected<JobReceipt, ReceiptWireError> receipt_to_wire(const ReceiptV2& receipt);
std::expected<ReceiptV2, ReceiptWireError> wire_to_receipt(const JobReceipt& receipt);

// The server-signed receipt: peers [requester, server], preset "unspecified", mode "single".
std::expected<JobReceipt, ReceiptWireError> build_server_receipt(const ReceiptContext& context);

// What the session a receipt came on tells of its peer.
struct SessionProof {
  // The session's TLS handshake proved the peer (a direct session): what it carries is that
  // peer's own, so the receipt's server signature needs no check. Over a circuit only the relay
  // names the peer, and the signature under the key its id names is the proof.
  bool peer_proven = false;
  // The peer's key, read once by the caller from its id; null: read here when it is needed.
  const platform::crypto::Ed25519VerifyingKey* peer_key = nullptr;
};

// Checks a received receipt against the session it came on and adds this installation's
// signature. Besides the preset and member checks, the cohort digest and the endpoint seconds
// must match what the receipt itself lists, a requester member must be present and, unless the
// session proved its peer, the server's signature must verify with the key its peer id names.
// Given the usage the caller was sent (all zero when no usage frame came), the usage digest and
// both token counts must match it; given the request's token budget, the completion tokens must
// stay within it.
std::expected<JobReceipt, ReceiptWireError> countersign(
    const JobReceipt& receipt, const platform::crypto::Ed25519SigningKey& key,
    std::string_view session_peer, const std::optional<std::string>& negotiated_preset,
    const std::optional<UsageCounts>& seen_usage = std::nullopt,
    std::optional<std::uint32_t> max_tokens = std::nullopt, const SessionProof& session = {});

// The key a peer id names; none when the id names none.
std::optional<platform::crypto::Ed25519VerifyingKey> key_of_peer(std::string_view peer_id);

// The receipt's digest with both signatures.
std::expected<std::string, ReceiptWireError> final_digest(const JobReceipt& receipt);

}  // namespace corvane_node::receipt_wire
