/*
 * Adds one link to the prefix-hash chain, checking the form of the previous hash before anything
 * is hashed, and gives the debug text of a refusal.
 */
#include "corvane_session/session.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <bit>

#include "corvane_session/detail/tokens.hpp"
#include "corvane_session/texts.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/json/quote.hpp"

namespace corvane_session {

std::string debug_string(const SessionError& error) {
  return fmt::format(texts::kInvalidPrefixHashDebug, platform::json::debug_quote(error.detail()));
}

bool is_hash_text(std::string_view text) noexcept {
  return text.size() == texts::kHashLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::expected<std::string, SessionError> compute_prefix_hash(
    std::string_view previous, std::span<const std::uint32_t> tokens) {
  // This check is what allows the unchecked dereference below: 64 hex digits decode to exactly 32
  // bytes.
  if (!is_hash_text(previous))
    return std::unexpected(SessionError::make<SessionError::Kind::InvalidPrefixHash>(
                               platform::json::debug_quote(previous))
                               .with_detail(std::string(previous)));
  const auto bytes = platform::codec::hex_decode(previous);  // cannot fail on a hash text
  platform::crypto::Sha256 hash;
  hash.update(*bytes);
  // With no tokens the result is the hash of the 32 bytes alone, which is still a new link.
  detail::hash_tokens_le(hash, tokens);
  return platform::codec::hex_encode(hash.finish());
}

}  // namespace corvane_session
