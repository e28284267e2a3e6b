/*
 * Checks root texts before they become typed values. Both parse functions share one lowercase hex
 * test and differ in the length they require and the error kind they return; the constructors are
 * private, so parsing is the way in from a plain string.
 */
#include "corvane_types/core.hpp"

#include <algorithm>

#include "platform/json/quote.hpp"

namespace corvane_types {
namespace {

// Uppercase hex is refused, not folded, so one digest has a single accepted spelling and comparing
// texts is enough.
bool lower_hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::expected<HfRevision, CoreError> HfRevision::parse(std::string text) {
  if (!lower_hex_of_length(text, 40))
    return std::unexpected(
        CoreError::make<CoreError::Kind::InvalidRevision>(platform::json::debug_quote(text)));
  return HfRevision(std::move(text));
}

std::expected<Sha256Digest, CoreError> Sha256Digest::parse(std::string text) {
  if (!lower_hex_of_length(text, 64))
    return std::unexpected(
        CoreError::make<CoreError::Kind::InvalidSha256>(platform::json::debug_quote(text)));
  return Sha256Digest(std::move(text));
}

bool is_slug(std::string_view text, bool allow_underscore) {
  if (text.empty()) return false;
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // A leading "-" or "_" is refused even when underscores are allowed: "a_b" may pass, "_ab" does
  // not.
  if (!lower_or_digit(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return lower_or_digit(c) || c == '-' || (allow_underscore && c == '_');
  });
}

}  // namespace corvane_types
