#include "platform/json/quote.hpp"

#include <fmt/format.h>

#include "platform/codec/utf8.hpp"

namespace platform::json {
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
    const codec::utf8::Step ch = codec::utf8::step(text, i);  // a malformed byte shows as U+FFFD
    const char32_t c = ch.code_point;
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
          codec::utf8::append_code_point(out, c);
        }
    }
    i += ch.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::json
