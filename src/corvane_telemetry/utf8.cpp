/*
 * Decodes UTF-8 one character at a time and builds counting, cutting, trimming, validation and
 * repair on that single decoder. Each loop advances by the length that step reports, which is at
 * least 1, so it ends on malformed input too. Counting and validation skip eight ASCII bytes at
 * once and fall back to step for the rest.
 */
#include "corvane_telemetry/utf8.hpp"

#include <cstring>

namespace corvane_telemetry::utf8 {

Step step(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(pos);
  // A bad sequence consumes one byte, so decoding resumes at the very next one: E2 82 followed by
  // "A" gives two malformed characters and then "A".
  constexpr Step bad{U'\uFFFD', 1, false};
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A sequence cut off by the end of the text is malformed; this check also keeps the loop below
  // in bounds.
  if (pos + len > text.size()) return bad;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects what the lead byte alone lets through: E0 80 80 is overlong (0 < 0x800), ED A0 80 is
  // the surrogate D800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

namespace {

// Whether the eight bytes at `p` are all ASCII.
bool ascii8(const char* p) noexcept {
  std::uint64_t word;
  // Copying avoids an unaligned read through a cast pointer. The mask tests the top bit of each
  // byte, so byte order does not matter.
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (pos + 8 <= text.size() && ascii8(text.data() + pos)) {  // eight characters at once
      pos += 8;
      n += 8;
      continue;
    }
    pos += step(text, pos).length;
    ++n;
  }
  return n;
}

std::size_t prefix_bytes(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += step(text, pos).length;
  return pos;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Step s = step(text, begin);
    if (!s.valid || !is_white_space(s.code_point)) break;
    begin += s.length;
  }
  // Walk forward remembering where the last non-space character ended.
  std::size_t end = begin;
  // Inner spaces survive: for " a b ", begin is 1 and end stops at 4.
  for (std::size_t pos = begin; pos < text.size();) {
    const Step s = step(text, pos);
    pos += s.length;
    if (!s.valid || !is_white_space(s.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_valid(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII eight bytes at a time, the usual case of log text.
    if (pos + 8 <= text.size() && ascii8(text.data() + pos)) {
      pos += 8;
      continue;
    }
    const Step s = step(text, pos);
    if (!s.valid) return false;
    pos += s.length;
  }
  return true;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step s = step(text, pos);
    if (s.valid) {
      out.append(text.substr(pos, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += s.length;
  }
  return out;
}

}  // namespace corvane_telemetry::utf8
