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
