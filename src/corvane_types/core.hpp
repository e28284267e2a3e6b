#pragma once
// Root text types shared by every component: a Hugging Face revision, a SHA-256 digest text,
// and the slug rule.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvane_types/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_types {

// A refused root text; the display quotes it.
struct CoreErrorSpec {
  enum class Kind : std::uint8_t { InvalidRevision, InvalidSha256 };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidRevision, texts::kInvalidRevision},
      {Kind::InvalidSha256, texts::kInvalidSha256},
  };
};
using CoreError = platform::error::Error<CoreErrorSpec>;

// Exactly 40 characters of 0-9 and a-f.
class HfRevision {
 public:
  static std::expected<HfRevision, CoreError> parse(std::string text);
  const std::string& str() const { return text_; }
  std::string to_string() const { return text_; }
  friend bool operator==(const HfRevision&, const HfRevision&) = default;

 private:
  explicit HfRevision(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Exactly 64 characters of 0-9 and a-f.
class Sha256Digest {
 public:
  static std::expected<Sha256Digest, CoreError> parse(std::string text);
  const std::string& str() const { return text_; }
  std::string to_string() const { return text_; }
  friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;

 private:
  explicit Sha256Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Non-empty; first character a-z or 0-9; the rest a-z, 0-9, "-" (and "_" when allowed).
bool is_slug(std::string_view text, bool allow_underscore);

}  // namespace corvane_types
