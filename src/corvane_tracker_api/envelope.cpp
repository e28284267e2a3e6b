/*
 * Turns a request into a signed authorization token. The body is rendered to fixed bytes, whose
 * digest goes into an envelope with the method, path, time and a random nonce; six members are
 * then signed as canonical JSON, and the whole envelope is encoded. The digest must cover the very
 * bytes that are sent, so one rendering of the body has to serve for both.
 */
#include "corvane_tracker_api/envelope.hpp"

#include "corvane_identity/timestamp.hpp"
#include "corvane_tracker_api/texts.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/random.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/write.hpp"

namespace corvane_tracker_api {

namespace envelope_ns = corvane_identity::envelope;

std::expected<std::string, TrackerError> body_text(const boost::json::value& body) {
  auto text = platform::json::to_text(body, {.order = platform::json::KeyOrder::sorted});
  if (!text)
    return std::unexpected(TrackerError::make<TrackerError::Kind::Invalid>(texts::kCanonicalJson));
  return std::move(*text);
}

bool signs_empty_body(std::string_view method) {
  // The length test keeps the three index reads below in range: "" and "GETS" both stop here.
  if (method.size() != 3) return false;
  // Folds ASCII letters only, so the result does not depend on the locale.
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return up(method[0]) == 'G' && up(method[1]) == 'E' && up(method[2]) == 'T';
}

std::string body_digest(std::string_view body_bytes) {
  auto of = [](std::string_view bytes) {
    return std::string(texts::kDigestPrefix) +
           platform::codec::hex_encode(platform::crypto::sha256(bytes));
  };
  // Every GET signs the empty body: its digest is worked out once.
  static const std::string empty = of({});
  return body_bytes.empty() ? empty : of(body_bytes);
}

envelope_ns::SignedEnvelope sign(
    const corvane_identity::installation::InstallationIdentity& identity,
    envelope_ns::SignedEnvelope e) {
  // The payload leaves out the signature member, so whatever it held on entry has no effect and is
  // overwritten.
  const auto payload = envelope_ns::payload_canonical_json(e.installationId, e.method, e.path, e.ts,
                                                           e.nonce, e.bodyDigest);
  e.signature =
      platform::codec::base64_encode(identity.sign(payload), platform::codec::Base64Form::Standard);
  return e;
}

envelope_ns::SignedEnvelope sign_envelope(
    const corvane_identity::installation::InstallationIdentity& identity,
    std::string_view installation_id, std::string_view method, std::string_view path,
    std::string_view body_bytes) {
  envelope_ns::SignedEnvelope e;
  e.installationId = std::string(installation_id);
  e.method = std::string(method);
  e.path = std::string(path);
  e.ts = corvane_identity::timestamp::rfc3339_now();
  // 16 random bytes become 32 hex digits.
  e.nonce = platform::codec::hex_encode(platform::codec::random_array<16>());
  // The method is not consulted here: for GET the caller must pass empty bytes.
  e.bodyDigest = body_digest(body_bytes);
  return sign(identity, std::move(e));
}

std::string envelope_token(const envelope_ns::SignedEnvelope& e) {
  const std::string json = envelope_ns::canonical_json(e);
  return platform::codec::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
      platform::codec::Base64Form::UrlSafeNoPad);
}

}  // namespace corvane_tracker_api
