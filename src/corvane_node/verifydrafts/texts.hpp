// Display texts of the verify-drafts side of the node.
#pragma once

#include <string_view>

namespace corvane_node::verifydrafts::texts {

inline constexpr std::string_view kWireTimeout = "verify-drafts wire timed out";
inline constexpr std::string_view kWireClosed = "verify-drafts peer closed the session";
inline constexpr std::string_view kFrameEncode = "frame encode";
inline constexpr std::string_view kExpectedKeyNoPeerId =
    "expected server key does not derive a valid peer id: {}";
inline constexpr std::string_view kPeerIdNotBase58 = "peer id is not base58: {}";
inline constexpr std::string_view kPeerIdNotEd25519 = "peer id is not an Ed25519 identity multihash";
inline constexpr std::string_view kPeerIdBadKey = "bad key: {}";
inline constexpr std::string_view kPeerIdNoRoundTrip =
    "peer id does not round-trip the ADR-020 derivation";
inline constexpr std::string_view kSessionPresent = "the session is present until drop";

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

inline constexpr std::string_view kEmptyPinnedPrompt =
    "family engine source configured with an empty pinned prompt";
inline constexpr std::string_view kPrefillEmpty = "verify engine prefill of empty prompt";
inline constexpr std::string_view kEmptyWindow = "verify_window with empty draft window";
inline constexpr std::string_view kCodePayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kCodePromptTooLong = "prompt_too_long";
inline constexpr std::string_view kAboveDisclosed =
    "draft window {} exceeds the engine's disclosed batch_window_max {} (before any engine work)";
inline constexpr std::string_view kAfterEnd =
    "verify_window after end-of-generation (the session is over)";
inline constexpr std::string_view kBeforePrefill =
    "verify_window before prefill; commit the session prompt first";
inline constexpr std::string_view kEmptyPrefix = "verify_drafts with empty prefix; prefill first";
inline constexpr std::string_view kAbovePinned =
    "draft window {} exceeds the pinned verify window {} (before any engine work)";
inline constexpr std::string_view kContextFit = "prefix {} + draft {} exceed the context window of {}";

}  // namespace corvane_node::verifydrafts::texts

namespace corvane_node::verifydrafts::texts {

inline constexpr std::string_view kLeaseRepeated = "lease carrier repeated";
inline constexpr std::string_view kCarrierAfterPin =
    "carrier after the pin carrier (the offer must follow)";
inline constexpr std::string_view kPinSchema = "schema";
inline constexpr std::string_view kRecvBehindLease = "recv frame behind lease carrier";
inline constexpr std::string_view kRecvBehindPin = "recv offer behind pin carrier";
inline constexpr std::string_view kSenderNotPeer = "sender_not_authenticated_peer";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kEngineDisclosureInvalid =
    "engine disclosure invalid (batch_window_max out of 1..=WINDOW_CAP)";
inline constexpr std::string_view kFloorAboveCeiling = "budget floor exceeds the ceiling";
inline constexpr std::string_view kRecvOffer = "recv offer";
inline constexpr std::string_view kOfferSchema = "offer failed schema";
inline constexpr std::string_view kProtocolVersion = "protocol version";
inline constexpr std::string_view kCarrierSessionMismatch = "carrier session id mismatch";
inline constexpr std::string_view kSendAccept = "send accept";
inline constexpr std::string_view kEventOfferRejected = "verifydrafts.offer_rejected";
inline constexpr std::string_view kEventOfferAccepted = "verifydrafts.offer_accepted";

}  // namespace corvane_node::verifydrafts::texts
