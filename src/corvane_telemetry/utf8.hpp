#pragma once
// Lenient UTF-8 stepping for the redactor and the line writer. Text handed to the log is meant to
// be UTF-8; a byte that does not start a well-formed sequence counts as one character of its own
// (and is written as U+FFFD) so that malformed input can neither break a line nor stop the scan.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_telemetry::utf8 {

struct Step {
  char32_t code_point;  // U+FFFD for a malformed byte
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the character that starts at `pos` (pos < text.size()).
Step step(std::string_view text, std::size_t pos) noexcept;

// Number of characters (Unicode scalar values; a malformed byte counts as one).
std::size_t count_chars(std::string_view text) noexcept;

// Byte offset just past the first `n` characters (or text.size()).
std::size_t prefix_bytes(std::string_view text, std::size_t n) noexcept;

// Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Removes leading and trailing White_Space characters.
std::string_view trim(std::string_view text) noexcept;

// Whether every byte belongs to a well-formed sequence (sanitize would change nothing).
bool is_valid(std::string_view text) noexcept;

// Copy of `text` with every malformed byte replaced by U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace corvane_telemetry::utf8
