// The store's error: a SQLite failure or a metric key outside the vocabulary.
#pragma once

#include <cstdint>

#include "corvane_store/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_store {

// The one error type of the store. The detail is the number the error is about: SQLite's
// extended result code (0 when it reported none), or the refused key's length in bytes.
struct StoreErrorSpec {
  enum class Kind : std::uint8_t {
    Sqlite,            // any failure of SQLite: opening, preparing, binding, stepping, reading
    InvalidMetricKey,  // a metric key outside the closed observation-key vocabulary
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Sqlite, kSqliteErrorText},
      {Kind::InvalidMetricKey, kInvalidMetricKeyText},
  };
  static constexpr Kind detail_kinds[] = {Kind::InvalidMetricKey};
  using Detail = std::int64_t;
};
using StoreError = platform::error::Error<StoreErrorSpec>;

}  // namespace corvane_store
