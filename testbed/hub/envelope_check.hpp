#pragma once
// The hub's reading of a "CVP1 <token>" authorization: decoding the token into its seven
// members, then checking it against the request it came with and the installation's key.
// Each refusal carries the error code the hub answers with.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace testbed::hub {

struct Envelope {
  std::string body_digest;
  std::string installation_id;
  std::string method;
  std::string nonce;
  std::string path;
  std::string signature;
  std::string ts;
};

struct Refusal {
  std::string code;     // "bad_envelope", "bad_signature", "body_digest_mismatch", ...
  std::string message;  // one line for the error body
};

// The token must be unpadded base64url of canonical JSON holding exactly the seven text members.
std::expected<Envelope, Refusal> decode_envelope(std::string_view authorization);

// Installation id, method, path (up to "?"), body digest (the empty body for GET in any letter
// case), nonce form and the Ed25519 signature over the six other members. Time and replay are
// the caller's, who keeps the clock and the nonces.
std::expected<void, Refusal> check_envelope(const Envelope& envelope, std::string_view method,
                                            std::string_view path, std::string_view body,
                                            const std::array<std::uint8_t, 32>& public_key);

}  // namespace testbed::hub
