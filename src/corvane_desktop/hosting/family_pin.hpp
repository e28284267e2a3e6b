#pragma once
// The family prompt pin: the token ids of the fixed family prompt on this node's engine, kept in
// "family-prompt-tokens.txt" so that both sides of a family session start from the same ids.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_desktop/hosting/family_texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_node {
class NodeHandle;
}
namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_desktop::hosting {

struct FamilyPinStatus {
  std::string provenance;  // "file" or "auto family-prompt-v1"
  std::string version;     // "family-prompt-v1"
  std::uint64_t token_count = 0;
  std::string pin_hash;

  // {"pin_hash","provenance","token_count","version"}
  boost::json::object to_json() const;
  friend bool operator==(const FamilyPinStatus&, const FamilyPinStatus&) = default;
};

// The ids of a pin file's text; none when one token is not an unsigned 32-bit decimal. A text
// without tokens gives an empty list.
std::optional<std::vector<std::uint32_t>> family_pin_plan(std::string_view text);

// SHA-256 over the ids as 4-byte little-endian words, lowercase hex.
std::string family_pin_hash(std::span<const std::uint32_t> ids);

// Why the family prompt could not be pinned; the display text is the failure text logged.
struct FamilyPinErrorSpec {
  enum class Kind : std::uint8_t {
    Io,              // the system's I/O text of a failed write
    Unreadable,      // why the pin file could not be read
    NotParsable,
    Tokenizer,       // the engine's text
    TokenizerEmpty,
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Io, texts::family::kPinIo},
      {Kind::Unreadable, texts::family::kPinUnreadable},
      {Kind::NotParsable, texts::family::kPinNotParsable},
      {Kind::Tokenizer, texts::family::kPinnedTokenizer},
      {Kind::TokenizerEmpty, texts::family::kPinnedTokenizerEmpty},
  };
  static constexpr Kind detail_kinds[] = {Kind::Io, Kind::Unreadable, Kind::Tokenizer};
};
using FamilyPinError = platform::error::Error<FamilyPinErrorSpec>;

// Writes the ids through the ".part" sibling.
std::expected<void, FamilyPinError> write_family_pin_file(const std::filesystem::path& path,
                                                          std::span<const std::uint32_t> ids);

// The ids of `prompt` rendered as one system message, on the node's engine.
boost::asio::awaitable<std::expected<std::vector<std::uint32_t>, FamilyPinError>>
derive_family_prompt_ids(std::string_view prompt, const corvane_node::NodeHandle& node);

struct FamilyPin {
  std::vector<std::uint32_t> ids;
  FamilyPinStatus status;
};

// The pin step of a hosting start.
boost::asio::awaitable<std::expected<FamilyPin, FamilyPinError>> ensure_family_pin(
    std::filesystem::path data_dir, const corvane_node::NodeHandle& node,
    const corvane_telemetry::Telemetry& telemetry);

}  // namespace corvane_desktop::hosting
