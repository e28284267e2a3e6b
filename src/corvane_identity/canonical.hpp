// The identity's entry to the canonical JSON writer, with the one failure its callers see.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <expected>
#include <vector>

namespace corvane_identity::canonical {

// The canonical writer refused the value; its callers report a text of their own.
struct CanonicalFailed {
  friend bool operator==(CanonicalFailed, CanonicalFailed) = default;
};

// The canonical JSON bytes of `value`, as corvane_types::canonical writes them.
std::expected<std::vector<std::uint8_t>, CanonicalFailed> canonical_json(
    const boost::json::value& value);

}  // namespace corvane_identity::canonical
