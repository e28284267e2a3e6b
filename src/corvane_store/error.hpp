// The store's error: a SQLite failure or a metric key outside the vocabulary.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <variant>

#include "platform/format/to_string.hpp"

namespace corvane_store {

// The one error type of the store.
struct StoreError {
  // Any failure of SQLite: opening, preparing, binding, stepping, reading a column.
  struct Sqlite {
    int code;             // extended result code, or 0 when SQLite reported none
    std::string message;  // SQLite's own message
  };
  // A metric key outside the closed observation-key vocabulary.
  struct InvalidMetricKey {
    std::size_t length;  // in bytes
  };

  std::variant<Sqlite, InvalidMetricKey> detail;

  static StoreError sqlite(int code, std::string message) {
    return StoreError{Sqlite{code, std::move(message)}};
  }
  static StoreError invalid_metric_key(std::size_t length) {
    return StoreError{InvalidMetricKey{length}};
  }

  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(detail);
  }
  template <typename Case>
  const Case* get_if() const {
    return std::get_if<Case>(&detail);
  }

  std::string to_string() const;
};

}  // namespace corvane_store
