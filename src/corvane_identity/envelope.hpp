// The signed hub request envelope: its record, its JSON form and the bytes its signature covers.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_identity::envelope {

// The signed hub request envelope; members in the order it is written.
struct SignedEnvelope {
  std::string installationId;
  std::string method;
  std::string path;
  std::string ts;
  std::string nonce;
  std::string bodyDigest;
  std::string signature;

  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
};

// Written as a JSON object with exactly the seven members, in declared order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SignedEnvelope& envelope);

// The bytes the envelope signature covers: the canonical JSON of the object of the six
// texts, i.e. members in the order bodyDigest, installationId, method, nonce, path, ts.
std::vector<std::uint8_t> payload_canonical_json(std::string_view installation_id,
                                                 std::string_view method, std::string_view path,
                                                 std::string_view ts, std::string_view nonce,
                                                 std::string_view body_digest);

// The canonical JSON of all seven members (bodyDigest, installationId, method, nonce, path,
// signature, ts), byte for byte what the canonical writer makes of the object.
std::string canonical_json(const SignedEnvelope& envelope);

}  // namespace corvane_identity::envelope
