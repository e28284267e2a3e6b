/*
 * Produces the canonical bytes by running the platform's JSON writer with fixed options and
 * translating its errors. write_canonical appends to a caller's buffer, and canonical_json wraps
 * it with a fresh one. Since signatures and digests rest on these bytes, a change to the writer
 * options changes what they cover.
 */
#include "corvane_types/canonical.hpp"

#include "platform/json/quote.hpp"
#include "platform/json/write.hpp"

namespace corvane_types::canonical {

std::string debug_string(const CanonicalError& error) {
  if (error.kind() == CanonicalError::Kind::FloatRejected)
    return std::string(texts::kCanonicalFloatRejectedDebug);
  return fmt::format(texts::kCanonicalSerializationDebug,
                     platform::json::debug_quote(error.detail()));
}

std::expected<void, CanonicalError> write_canonical(const boost::json::value& value,
                                                    std::vector<std::uint8_t>& out) {
  // The standard writer with sorted members and floats refused is exactly the canonical form.
  std::string text;
  auto written = platform::json::write(
      value, text,
      {.order = platform::json::KeyOrder::sorted, .floats = platform::json::FloatPolicy::refuse});
  // Copied before the result is checked, which is why a failed write leaves its partial text in
  // `out`.
  out.insert(out.end(), text.begin(), text.end());
  if (written) return {};
  // A refused float gets its own kind; other writer failures keep their detail.
  if (written.error().kind() == platform::json::Error::Kind::float_refused)
    return std::unexpected(CanonicalError::make<CanonicalError::Kind::FloatRejected>());
  return std::unexpected(
      CanonicalError::make<CanonicalError::Kind::Serialization>(written.error().detail()));
}

std::expected<std::vector<std::uint8_t>, CanonicalError> canonical_json(
    const boost::json::value& value) {
  std::vector<std::uint8_t> out;
  // The partial bytes stay in the local vector and are dropped with it.
  if (auto r = write_canonical(value, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace corvane_types::canonical
