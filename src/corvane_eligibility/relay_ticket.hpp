#pragma once
// Relay admission ticket: issued by the hub, presented unchanged to a relay. The node checks
// only its shape and works out until when it can still be presented; the relay checks the
// signature.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_eligibility/texts.hpp"
#include "platform/codec/rfc3339.hpp"
#include "platform/error/error.hpp"

namespace corvane_eligibility::relay_ticket {

struct RelayTicketErrorSpec {
  enum class Kind : std::uint8_t {
    TooLarge,           // bytes, the bound
    Segments,           // -
    PayloadEncoding,    // the decoder's fault
    SignatureEncoding,  // the decoder's fault
    Json,               // the reader's text
    NotCanonical,       // -
    Nonce,              // -
    Timestamp,          // the quoted text, the parser's fault
    Ttl,                // seconds, the frozen lifetime
    RenderFailed,       // -
    DeadlineRange,      // -
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::TooLarge, texts::kTicketTooLarge},
      {Kind::Segments, texts::kTicketSegments},
      {Kind::PayloadEncoding, texts::kTicketPayloadEncoding},
      {Kind::SignatureEncoding, texts::kTicketSignatureEncoding},
      {Kind::Json, texts::kTicketJson},
      {Kind::NotCanonical, texts::kTicketNotCanonical},
      {Kind::Nonce, texts::kTicketNonce},
      {Kind::Timestamp, texts::kTicketTimestamp},
      {Kind::Ttl, texts::kTicketTtl},
      {Kind::RenderFailed, texts::kTicketRenderFailed},
      {Kind::DeadlineRange, texts::kTicketDeadlineRange},
  };
};
using RelayTicketError = platform::error::Error<RelayTicketErrorSpec>;

struct RelayAdmissionTicket {
  std::string installation_id;
  std::string peer_id;
  std::string issued_at;
  std::string expires_at;
  std::string nonce;
  std::vector<std::uint8_t> signature_bytes;  // decoded signature segment, never examined here

  // Size bound, two base64url segments, the exact canonical payload, nonce form and the fixed
  // lifetime; the only way to get a ticket.
  static std::expected<RelayAdmissionTicket, RelayTicketError> from_wire(std::string_view wire);

  // Canonical JSON of the five payload members.
  std::expected<std::vector<std::uint8_t>, RelayTicketError> canonical_bytes() const;

  // `expires_at` plus 120 seconds, in the offset `expires_at` was written in.
  std::expected<platform::codec::DateTime, RelayTicketError> admission_deadline() const;

  static std::expected<platform::codec::DateTime, RelayTicketError> parse_ts(std::string_view text);
  static bool is_32_lower_hex(std::string_view text) noexcept;

  friend bool operator==(const RelayAdmissionTicket&, const RelayAdmissionTicket&) = default;
};

}  // namespace corvane_eligibility::relay_ticket
