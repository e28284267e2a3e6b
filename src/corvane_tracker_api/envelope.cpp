#include "corvane_tracker_api/envelope.hpp"

#include <boost/json/value_from.hpp>

#include "corvane_identity/canonical.hpp"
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
  if (!text) return std::unexpected(TrackerError::invalid(std::string(texts::kCanonicalJson)));
  return std::move(*text);
}

bool signs_empty_body(std::string_view method) {
  if (method.size() != 3) return false;
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return up(method[0]) == 'G' && up(method[1]) == 'E' && up(method[2]) == 'T';
}

envelope_ns::SignedEnvelope sign_envelope(
    const corvane_identity::installation::InstallationIdentity& identity, std::string_view method,
    std::string_view path, std::string_view body_bytes) {
  envelope_ns::SignedEnvelope e;
  e.bodyDigest = std::string(texts::kDigestPrefix) +
                 platform::codec::hex_encode(platform::crypto::sha256(body_bytes));
  e.ts = corvane_identity::timestamp::rfc3339_now();
  e.nonce = platform::codec::hex_encode(platform::codec::random_array<16>());
  e.installationId = corvane_identity::installation::installation_id_for(identity.public_key());
  e.method = std::string(method);
  e.path = std::string(path);
  const auto payload = envelope_ns::payload_canonical_json(e.installationId, e.method, e.path, e.ts,
                                                           e.nonce, e.bodyDigest);
  e.signature =
      platform::codec::base64_encode(identity.sign(payload), platform::codec::Base64Form::Standard);
  return e;
}

std::expected<std::string, TrackerError> envelope_token(const envelope_ns::SignedEnvelope& e) {
  auto canonical = corvane_identity::canonical::canonical_json(boost::json::value_from(e));
  if (!canonical) return std::unexpected(TrackerError::invalid(std::string(texts::kCanonicalJson)));
  return platform::codec::base64_encode(*canonical, platform::codec::Base64Form::UrlSafeNoPad);
}

}  // namespace corvane_tracker_api
