// The identity's entry to the canonical JSON writer, with the one failure its callers see.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <vector>

#include "corvane_identity/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_identity::canonical {

// The canonical writer refused the value; no detail is kept, and callers report a text of their
// own.
struct CanonicalFailedSpec {
  enum class Kind : std::uint8_t { Refused };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Refused, texts::kCanonicalRefused},
  };
};
using CanonicalFailed = platform::error::Error<CanonicalFailedSpec>;

// The canonical JSON bytes of `value`, as corvane_types::canonical writes them.
std::expected<std::vector<std::uint8_t>, CanonicalFailed> canonical_json(
    const boost::json::value& value);

}  // namespace corvane_identity::canonical
