#include "corvane_eligibility/base64url.hpp"

#include <fmt/core.h>

#include "corvane_eligibility/texts.hpp"
#include "platform/codec/base64.hpp"

namespace corvane_eligibility::detail {
namespace {

using platform::codec::Base64Form;
using platform::codec::CodecError;

Base64urlError describe(const CodecError& e, std::string_view text) {
  const auto byte_at = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned>(static_cast<unsigned char>(text[i])) : 0u;
  };
  using K = Base64urlError::Kind;
  const std::size_t at = e.detail();
  switch (e.kind()) {
    case CodecError::Kind::InvalidByte:
      return Base64urlError::make<K::InvalidSymbol>(byte_at(at), at);
    case CodecError::Kind::NonCanonicalBits:
      return Base64urlError::make<K::InvalidLastSymbol>(byte_at(at), at);
    case CodecError::Kind::InvalidLength:
      return Base64urlError::make<K::InvalidLength>(text.size());
    case CodecError::Kind::InvalidPadding:
    default:
      return Base64urlError::make<K::InvalidPadding>();
  }
}

std::expected<std::vector<std::uint8_t>, Base64urlError> decode(std::string_view text,
                                                                Base64Form form) {
  // A symbol outside the alphabet is named wherever it stands, before any length or padding
  // fault, so a stray "." or line feed is always the reported cause.
  if (const auto stray = platform::codec::base64_find_stray_byte(text, form)) {
    return std::unexpected(describe(CodecError::make<CodecError::Kind::InvalidByte>(*stray), text));
  }
  auto bytes = platform::codec::base64_decode(text, form);
  if (!bytes) {
    // Padding required but left off (two or three symbols over) is a padding fault; a single
    // symbol over can never be decoded.
    if (form == Base64Form::UrlSafe && bytes.error().kind() == CodecError::Kind::InvalidLength &&
        text.find('=') == std::string_view::npos && text.size() % 4 != 1) {
      return std::unexpected(Base64urlError::make<Base64urlError::Kind::InvalidPadding>());
    }
    return std::unexpected(describe(bytes.error(), text));
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Base64urlError> decode_base64url_nopad(
    std::string_view text) {
  return decode(text, Base64Form::UrlSafeNoPad);
}

std::expected<std::vector<std::uint8_t>, Base64urlError> decode_base64url_either(
    std::string_view text) {
  if (auto bytes = platform::codec::base64_decode(text, Base64Form::UrlSafeNoPad)) {
    return std::move(*bytes);
  }
  return decode(text, Base64Form::UrlSafe);
}

}  // namespace corvane_eligibility::detail
