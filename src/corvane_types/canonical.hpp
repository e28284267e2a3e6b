#pragma once
// The canonical byte form of a JSON value, under every signature and content digest: members
// sorted by the bytes of their names, no whitespace, integers in plain decimal, standard string
// escaping, and no floating-point numbers at all.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "corvane_types/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_types::canonical {

// Serialization keeps the writer's own message as the detail.
struct CanonicalErrorSpec {
  enum class Kind : std::uint8_t { Serialization, FloatRejected };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Serialization, texts::kCanonicalSerialization},
      {Kind::FloatRejected, texts::kCanonicalFloatRejected},
  };
  static constexpr Kind detail_kinds[] = {Kind::Serialization};
};
using CanonicalError = platform::error::Error<CanonicalErrorSpec>;

// Serialization("...") or FloatRejected.
std::string debug_string(const CanonicalError& error);

// Appends the canonical form of `value` to `out`. After a failure the bytes already appended
// stay in `out`.
std::expected<void, CanonicalError> write_canonical(const boost::json::value& value,
                                                    std::vector<std::uint8_t>& out);

// The canonical form as a new byte vector; nothing on failure.
std::expected<std::vector<std::uint8_t>, CanonicalError> canonical_json(
    const boost::json::value& value);

}  // namespace corvane_types::canonical
