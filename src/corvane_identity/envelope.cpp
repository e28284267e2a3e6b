#include "corvane_identity/envelope.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "corvane_identity/canonical.hpp"
#include "corvane_identity/texts.hpp"
#include "platform/codec/fatal.hpp"

namespace corvane_identity::envelope {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SignedEnvelope& envelope) {
  boost::json::object object(out.storage());
  object.reserve(7);
  object.emplace("installationId", envelope.installationId);
  object.emplace("method", envelope.method);
  object.emplace("path", envelope.path);
  object.emplace("ts", envelope.ts);
  object.emplace("nonce", envelope.nonce);
  object.emplace("bodyDigest", envelope.bodyDigest);
  object.emplace("signature", envelope.signature);
  out = std::move(object);
}

std::vector<std::uint8_t> payload_canonical_json(std::string_view installation_id,
                                                 std::string_view method, std::string_view path,
                                                 std::string_view ts, std::string_view nonce,
                                                 std::string_view body_digest) {
  boost::json::object payload;
  payload.reserve(6);
  payload.emplace("installationId", installation_id);
  payload.emplace("method", method);
  payload.emplace("path", path);
  payload.emplace("ts", ts);
  payload.emplace("nonce", nonce);
  payload.emplace("bodyDigest", body_digest);
  auto bytes = canonical::canonical_json(boost::json::value(std::move(payload)));
  if (!bytes) platform::codec::fatal(texts::kPayloadCanonicalFault);
  return std::move(*bytes);
}

}  // namespace corvane_identity::envelope
