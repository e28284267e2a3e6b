/*
 * Forwards to the corvane_types writer and turns whatever failure it reports into the single
 * Refused kind; on success the bytes are moved out.
 */
#include "corvane_identity/canonical.hpp"

#include <boost/json/value.hpp>

#include "corvane_types/canonical.hpp"

namespace corvane_identity::canonical {

std::expected<std::vector<std::uint8_t>, CanonicalFailed> canonical_json(
    const boost::json::value& value) {
  auto bytes = corvane_types::canonical::canonical_json(value);
  if (!bytes) return std::unexpected(CanonicalFailed::make<CanonicalFailed::Kind::Refused>());
  return std::move(*bytes);
}

}  // namespace corvane_identity::canonical
