#include "platform/json/quote.hpp"

#include <fmt/format.h>

#include "platform/json/utf8.hpp"

namespace platform::json {
namespace detail {

std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace detail

namespace {

// Characters shown escaped: controls, invisible format characters, separators other than the
// space, combining marks (they would attach to the quote), noncharacters and private use.
bool unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return true;
  if (c >= 0x300 && c <= 0x36F) return true;    // combining diacritics
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;  // combining extended
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;  // combining supplement
  if (c >= 0x20D0 && c <= 0x20FF) return true;  // combining for symbols
  if (c >= 0xFE20 && c <= 0xFE2F) return true;  // combining half marks
  if (c >= 0xFE00 && c <= 0xFE0F) return true;  // variation selectors
  if (c == 0x034F || c == 0x061C || c == 0x180E) return true;
  if (c >= 0x2000 && c <= 0x200F) return true;  // spaces, ZW*, marks
  if (c >= 0x2028 && c <= 0x202F) return true;  // separators, embeddings
  if (c >= 0x205F && c <= 0x206F) return true;  // invisible operators
  if (c == 0x1680 || c == 0x3000 || c == 0xFEFF) return true;
  if (c >= 0xFFF0 && c <= 0xFFFB) return true;                              // specials
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;  // noncharacters
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;            // private use
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;                            // tags, selectors
  return false;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = detail::utf8_sequence(text, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (unprintable(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          detail::append_utf8(out, c);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::json
