#pragma once
// The canonical byte form of a JSON value, under every signature and content digest: members
// sorted by the bytes of their names, no whitespace, integers in plain decimal, standard string
// escaping, and no floating-point numbers at all.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/format/to_string.hpp"

namespace corvane_types::canonical {

class CanonicalError {
 public:
  enum class Kind : std::uint8_t { Serialization, FloatRejected };

  static CanonicalError serialization(std::string message) {
    return CanonicalError(Kind::Serialization, std::move(message));
  }
  static CanonicalError float_rejected() { return CanonicalError(Kind::FloatRejected, {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }  // the writer's, for Serialization
  std::string to_string() const;
  // Serialization("...") or FloatRejected.
  std::string debug_string() const;

  friend bool operator==(const CanonicalError&, const CanonicalError&) = default;

 private:
  CanonicalError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Appends the canonical form of `value` to `out`. After a failure the bytes already appended
// stay in `out`.
std::expected<void, CanonicalError> write_canonical(const boost::json::value& value,
                                                    std::vector<std::uint8_t>& out);

// The canonical form as a new byte vector; nothing on failure.
std::expected<std::vector<std::uint8_t>, CanonicalError> canonical_json(
    const boost::json::value& value);

}  // namespace corvane_types::canonical
