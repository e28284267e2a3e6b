/*
 * Turns a store error into text, using SQLite's message for one kind and the refused key's length
 * for the other.
 */
#include "corvane_store/error.hpp"

#include <fmt/format.h>

#include "corvane_store/texts.hpp"

namespace corvane_store {

std::string StoreError::to_string() const {
  if (const auto* e = get_if<Sqlite>()) {
    return fmt::format(kSqliteErrorText, e->message);
  }
  return fmt::format(kInvalidMetricKeyText, std::get<InvalidMetricKey>(detail).length);
}

}  // namespace corvane_store
