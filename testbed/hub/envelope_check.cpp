/*
 * Reads an authorization value in two stages that the caller runs in order. decode_envelope turns
 * the token into an Envelope and accepts one byte sequence per envelope, since the text must equal
 * its own canonical re-encoding. check_envelope then compares that Envelope with the request and
 * the key, plain comparisons first and the signature last. Both stop at the first failure with a
 * Refusal, and neither keeps state, so ts is carried through without being compared with a clock.
 */
#include "testbed/hub/envelope_check.hpp"

#include <boost/json/parse.hpp>

#include "corvane_identity/canonical.hpp"
#include "corvane_identity/envelope.hpp"
#include "corvane_identity/installation.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"

namespace testbed::hub {
namespace {

namespace json = boost::json;

// The trailing space belongs to the scheme, so cutting kScheme.size() characters leaves the bare
// token.
constexpr std::string_view kScheme = "CVP1 ";
constexpr std::string_view kMembers[] = {"bodyDigest", "installationId", "method", "nonce",
                                         "path",       "signature",      "ts"};

std::unexpected<Refusal> refuse(std::string code, std::string message) {
  return std::unexpected(Refusal{std::move(code), std::move(message)});
}

// Setting bit 0x20 folds ASCII case: 'G' is 0x47 and becomes 0x67, 'g'.
bool iequals_get(std::string_view m) {
  return m.size() == 3 && (m[0] | 0x20) == 'g' && (m[1] | 0x20) == 'e' && (m[2] | 0x20) == 't';
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::expected<Envelope, Refusal> decode_envelope(std::string_view authorization) {
  if (!authorization.starts_with(kScheme))
    return refuse("bad_envelope", "not a CVP1 authorization");
  auto token = platform::codec::base64_decode(authorization.substr(kScheme.size()),
                                              platform::codec::Base64Form::UrlSafeNoPad);
  if (!token) return refuse("bad_envelope", "token is not unpadded base64url");
  const std::string text(token->begin(), token->end());
  boost::system::error_code ec;
  auto parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return refuse("bad_envelope", "token is not a JSON object");
  const auto& obj = parsed.as_object();
  // Seven members in total plus the seven names found below leave no room for an extra one.
  if (obj.size() != std::size(kMembers))
    return refuse("bad_envelope", "envelope must have seven members");
  for (auto name : kMembers) {
    const auto* m = obj.if_contains(name);
    if (m == nullptr || !m->is_string())
      return refuse("bad_envelope", "envelope member missing: " + std::string(name));
  }
  // The canonical form also rules out repeated members: the parsed object keeps one of them.
  auto canonical = corvane_identity::canonical::canonical_json(parsed);
  if (!canonical || std::string(canonical->begin(), canonical->end()) != text)
    return refuse("bad_envelope", "envelope is not canonical JSON");
  auto get = [&](std::string_view name) {
    const auto& s = obj.at(name).get_string();
    return std::string(s.data(), s.size());
  };
  // Filled by position: the order must follow the fields of Envelope, and a swap would still
  // compile because they are all strings.
  return Envelope{get("bodyDigest"), get("installationId"), get("method"), get("nonce"),
                  get("path"),       get("signature"),      get("ts")};
}

std::expected<void, Refusal> check_envelope(const Envelope& e, std::string_view method,
                                            std::string_view path, std::string_view body,
                                            const std::array<std::uint8_t, 32>& pk) {
  // The id is derived from the key, so an envelope naming another installation stops here before
  // its signature is looked at.
  if (e.installation_id != corvane_identity::installation::installation_id_for(pk))
    return refuse("bad_envelope", "installationId does not match the installation's key");
  if (e.method != method) return refuse("bad_envelope", "method does not match the request");
  if (e.path != path) return refuse("bad_envelope", "path does not match the request");
  if (e.nonce.size() != 32 || !lower_hex(e.nonce))
    return refuse("bad_envelope", "nonce must be 32 lowercase hex digits");
  // For "get" or "GET" the digest expected is that of zero bytes, whatever body came along.
  const std::string_view signed_body = iequals_get(method) ? std::string_view() : body;
  if (e.body_digest !=
      "sha256:" + platform::codec::hex_encode(platform::crypto::sha256(signed_body)))
    return refuse("body_digest_mismatch", "bodyDigest does not match the body");
  auto signature =
      platform::codec::base64_decode(e.signature, platform::codec::Base64Form::Standard);
  if (!signature || signature->size() != 64)
    return refuse("bad_signature", "signature is not 64 bytes of padded base64");
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(pk);
  if (!key) return refuse("bad_signature", "the installation's key is not a curve point");
  // Rebuilt from the decoded members in this argument order; by now method, path and body digest
  // agree with the request, so the signature is tied to it.
  const auto payload = corvane_identity::envelope::payload_canonical_json(
      e.installation_id, e.method, e.path, e.ts, e.nonce, e.body_digest);
  if (!key->verify(payload, *signature))
    return refuse("bad_signature", "signature does not verify");
  return {};
}

}  // namespace testbed::hub
