#pragma once
// UTF-8 stepping, validation and lossy decoding. Well-formed means what the Unicode standard says:
// no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
//
// Lossy decoding has two rules because two kinds of caller need them: the log and path texts mark
// every bad byte (so a reader can count them), while model and network texts follow the Unicode
// recommended practice of one mark per maximal invalid subsequence. Each caller names its rule.
//
//   utf8::lossy("a\xE2\x82z", utf8::Replacement::per_byte);  // "a\uFFFD\uFFFDz"
//   utf8::lossy("a\xE2\x82z", utf8::Replacement::per_run);   // "a\uFFFDz"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::codec::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Replacement : std::uint8_t {
  per_byte,  // one U+FFFD for every byte that is not part of a well-formed sequence
  per_run,   // one U+FFFD for every maximal subsequence that could begin a well-formed one
};

struct Step {
  char32_t code_point;  // U+FFFD when not valid
  std::size_t length;   // bytes consumed: the sequence, or 1 for a malformed byte
  bool valid;
};

// Decodes the character that starts at `pos` (pos < text.size()).
Step step(std::string_view text, std::size_t pos) noexcept;

// Length (at least 1) of the maximal invalid subsequence at `pos`, where step() is not valid:
// the bytes a truncated or broken sequence got through before it failed.
std::size_t invalid_run(std::string_view text, std::size_t pos) noexcept;

// Length of the longest well-formed prefix.
std::size_t valid_prefix(std::string_view text) noexcept;

// Whether every byte belongs to a well-formed sequence (lossy decoding would change nothing).
bool is_valid(std::string_view text) noexcept;

// `text` with its malformed bytes replaced by U+FFFD under `rule`, appended to `out`.
void append_lossy(std::string& out, std::string_view text, Replacement rule);
std::string lossy(std::string_view text, Replacement rule);

// Number of characters; a malformed byte counts as one.
std::size_t count_chars(std::string_view text) noexcept;

// Byte offset just past the first `n` characters (or text.size()); a malformed byte counts as one.
std::size_t prefix_bytes(std::string_view text, std::size_t n) noexcept;

// Length (0 to 3) of the text's tail that is an unfinished well-formed sequence: the bytes a
// stream decoder holds back until the rest arrives.
std::size_t incomplete_tail(std::string_view text) noexcept;

// Appends the encoding of `cp` (a scalar value: not a surrogate, at most U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

}  // namespace platform::codec::utf8
