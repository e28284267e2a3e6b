/*
 * Parses a relay ticket's wire text into its fields and works out the last moment it may be
 * presented. The parser goes from cheap checks to costly ones: size, the two segments, base64,
 * strict JSON, then a re-render that must reproduce the payload exactly, and last the nonce and
 * the lifetime. The first failing step decides the error, so reordering steps changes what callers
 * see. The canonical rendering and the timestamp parser are shared between parsing and the later
 * queries on a ticket.
 */
#include "corvane_eligibility/relay_ticket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstring>

#include "corvane_eligibility/base64url.hpp"
#include "corvane_eligibility/texts.hpp"
#include "corvane_types/canonical.hpp"
#include "platform/json/quote.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_eligibility::relay_ticket {
namespace {

namespace json = platform::json;

using Kind = RelayTicketError::Kind;

// The reader passes a field's index in this list to the callback in from_wire, so the order of
// kTicketFields must match the slots array there. No field is optional, and unknown names are
// errors.
const json::RecordShape kShape{
    .type_text = texts::kTicketTypeText,
    .short_array_text = texts::kTicketShortArrayText,
    .fields = texts::kTicketFields,
    .optional_fields = 0,
    .min_array_elements = std::nullopt,
    .deny_unknown_fields = true,
};

// First second of the year 10000: the deadline must stay within four-digit years.
constexpr std::int64_t kYear10000 = 253402300800;

}  // namespace

std::expected<RelayAdmissionTicket, RelayTicketError> RelayAdmissionTicket::from_wire(
    std::string_view wire) {
  // The bound comes first so an oversized text costs nothing more.
  if (wire.size() > texts::kTicketMaxBytes) {
    return std::unexpected(
        RelayTicketError::make<Kind::TooLarge>(wire.size(), texts::kTicketMaxBytes));
  }
  // Only the first dot splits the text. A further dot ends up in the signature segment, where
  // decoding refuses it as an invalid symbol.
  const std::size_t dot = wire.find('.');
  if (dot == std::string_view::npos)
    return std::unexpected(RelayTicketError::make<Kind::Segments>());
  auto payload = detail::decode_base64url_nopad(wire.substr(0, dot));
  if (!payload) {
    return std::unexpected(RelayTicketError::make<Kind::PayloadEncoding>(payload.error()));
  }
  // An empty signature segment decodes to no bytes and is accepted.
  auto signature = detail::decode_base64url_nopad(wire.substr(dot + 1));
  if (!signature) {
    return std::unexpected(RelayTicketError::make<Kind::SignatureEncoding>(signature.error()));
  }

  // The view points into the payload buffer, which must stay alive and unchanged until the reader
  // is done.
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  RelayAdmissionTicket t;
  json::TextReader reader(text);
  auto seen = reader.read_record(kShape, [&](std::size_t field) -> json::Result<void> {
    std::string* const slots[] = {&t.installation_id, &t.peer_id, &t.issued_at, &t.expires_at,
                                  &t.nonce};
    auto s = reader.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    *slots[field] = std::move(*s);
    return {};
  });
  // Checks for trailing text only after the record was read; otherwise the record's own error is
  // kept.
  json::Result<void> done =
      seen ? reader.finish() : json::Result<void>(std::unexpected(seen.error()));
  if (!done) {
    return std::unexpected(RelayTicketError::make<Kind::Json>(done.error()));
  }

  auto canonical = t.canonical_bytes();
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (canonical->size() != payload->size() ||
      !std::equal(canonical->begin(), canonical->end(), payload->begin())) {
    return std::unexpected(RelayTicketError::make<Kind::NotCanonical>());
  }
  if (!is_32_lower_hex(t.nonce)) return std::unexpected(RelayTicketError::make<Kind::Nonce>());
  auto issued = parse_ts(t.issued_at);
  if (!issued) return std::unexpected(std::move(issued.error()));
  auto expires = parse_ts(t.expires_at);
  if (!expires) return std::unexpected(std::move(expires.error()));
  // The difference is between instants, so the two offsets may differ. Fractions are dropped: a
  // gap of 600.9 seconds counts as 600 and passes.
  const std::int64_t ttl = platform::codec::whole_seconds_between(*expires, *issued);
  if (ttl != texts::kTicketTtlSeconds) {
    return std::unexpected(RelayTicketError::make<Kind::Ttl>(ttl, texts::kTicketTtlSeconds));
  }
  t.signature_bytes = std::move(*signature);
  return t;
}

// The order of insertion here has no effect on the result, because the canonical form sorts
// members by name. The signature is left out, since it is made over these bytes.
std::expected<std::vector<std::uint8_t>, RelayTicketError> RelayAdmissionTicket::canonical_bytes()
    const {
  boost::json::object o;
  o["installation_id"] = installation_id;
  o["peer_id"] = peer_id;
  o["issued_at"] = issued_at;
  o["expires_at"] = expires_at;
  o["nonce"] = nonce;
  auto bytes = corvane_types::canonical::canonical_json(boost::json::value(std::move(o)));
  if (!bytes) return std::unexpected(RelayTicketError::make<Kind::RenderFailed>());
  return std::move(*bytes);
}

// Parses expires_at afresh, because the fields are public and may have changed since from_wire
// checked them.
std::expected<platform::codec::DateTime, RelayTicketError>
RelayAdmissionTicket::admission_deadline() const {
  auto expires = parse_ts(expires_at);
  if (!expires) return std::unexpected(std::move(expires.error()));
  platform::codec::DateTime deadline = *expires;
  deadline.unix_seconds += texts::kTicketGraceSeconds;
  // Adding the offset gives local time, which is what must keep a four-digit year. For
  // 9999-12-31T23:58:30+05:00 the deadline is 00:00:30 in year 10000 locally and is refused,
  // although it is still 9999 in UTC.
  if (deadline.unix_seconds + deadline.offset_seconds >= kYear10000) {
    return std::unexpected(RelayTicketError::make<Kind::DeadlineRange>());
  }
  return deadline;
}

std::expected<platform::codec::DateTime, RelayTicketError> RelayAdmissionTicket::parse_ts(
    std::string_view text) {
  auto parsed = platform::codec::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(
        RelayTicketError::make<Kind::Timestamp>(json::debug_quote(text), parsed.error()));
  }
  return *parsed;
}

// Works on bytes, so a multi-byte character counts more than once toward the length and fails the
// range test.
bool RelayAdmissionTicket::is_32_lower_hex(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace corvane_eligibility::relay_ticket
