#pragma once
// The CVP1 request envelope: what the installation signs for each hub request.

#include <boost/json/value.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "corvane_identity/envelope.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_tracker_api/error.hpp"

namespace corvane_tracker_api {

// The exact bytes sent as a request body: compact JSON, object members in bytewise name order.
std::expected<std::string, TrackerError> body_text(const boost::json::value& body);

// True when `method` is GET in any letter case: such requests sign the empty body.
bool signs_empty_body(std::string_view method);

// "sha256:" and the lowercase hex SHA-256 of the body bytes.
std::string body_digest(std::string_view body_bytes);

// `envelope` with its signature member set: the identity's signature over the payload bytes of
// the other six members, in standard padded base64.
corvane_identity::envelope::SignedEnvelope sign(
    const corvane_identity::installation::InstallationIdentity& identity,
    corvane_identity::envelope::SignedEnvelope envelope);

// A fresh envelope (new nonce and timestamp) over `method`, `path` and the body bytes as sent
// (empty for GET, see `signs_empty_body`). `installation_id` is the identity's own.
corvane_identity::envelope::SignedEnvelope sign_envelope(
    const corvane_identity::installation::InstallationIdentity& identity,
    std::string_view installation_id, std::string_view method, std::string_view path,
    std::string_view body_bytes);

// The "Authorization" token: unpadded base64url of the envelope's canonical JSON.
std::string envelope_token(const corvane_identity::envelope::SignedEnvelope& envelope);

}  // namespace corvane_tracker_api
