#pragma once
// The verify-drafts session's shared pieces: the protocol constants, the prefix-hash chain that
// both sides extend round by round, and the session form of a prefix commit.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_session/texts.hpp"
#include "platform/error/error.hpp"

namespace corvane_session {

inline constexpr std::string_view PROTOCOL_VERSION = "cvp-cooperative-v1";
// SHA-256 of the empty input: the committed prefix hash of every fresh session.
inline constexpr std::string_view GENESIS_PREFIX_HASH =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The largest window any verifier accepts.
inline constexpr std::uint32_t WINDOW_CAP = 32;
// The largest frame a peer session carries; larger verify-drafts frames are refused unread.
inline constexpr std::size_t MAX_FRAME_BYTES = 262144;

// A refused previous-hash text: quoted in the display, kept unquoted as the detail.
struct SessionErrorSpec {
  enum class Kind : std::uint8_t { InvalidPrefixHash };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidPrefixHash, texts::kInvalidPrefixHash},
  };
};
using SessionError = platform::error::Error<SessionErrorSpec>;

// InvalidPrefixHash("<text>"), the text quoted and escaped.
std::string debug_string(const SessionError& error);

// Exactly 64 characters of [0-9a-f]: the text form of every hash in the protocol.
bool is_hash_text(std::string_view text) noexcept;

// The next link of the chain: lowercase hex SHA-256 over the 32 bytes of `previous` followed by
// each token as 4 bytes little-endian. `previous` must be a hash text.
std::expected<std::string, SessionError> compute_prefix_hash(std::string_view previous,
                                                             std::span<const std::uint32_t> tokens);

// The proposer's prefix commit as the gate and the coordinator hold it; the same eight values as
// the commit frame.
struct CommitPrefix {
  std::string session_id;
  std::uint64_t round = 0;
  std::string previous_prefix_hash;
  std::vector<std::uint32_t> accepted_token_ids;
  std::string new_prefix_hash;
  std::string profile_id;
  std::string generation_params_hash;
  std::string sender;

  friend bool operator==(const CommitPrefix&, const CommitPrefix&) = default;
};

}  // namespace corvane_session
