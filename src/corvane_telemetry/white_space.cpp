/*
 * Trims Unicode white space from both ends of a text and returns a view into it, decoding with the
 * platform codec's UTF-8 step. The caller's text must outlive that view.
 */
#include "corvane_telemetry/white_space.hpp"

#include "platform/codec/utf8.hpp"

namespace corvane_telemetry::white_space {

namespace utf8 = platform::codec::utf8;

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
    const utf8::Step s = utf8::step(text, begin);
    // A malformed byte stops the trimming here, whatever code point its step carries.
    if (!s.valid || !is_white_space(s.code_point)) break;
    begin += s.length;
  }
  // Walk forward remembering where the last non-space character ended.
  std::size_t end = begin;
  // Going forward avoids having to find character starts backwards; all-white text leaves begin at
  // the end and yields an empty view.
  for (std::size_t pos = begin; pos < text.size();) {
    const utf8::Step s = utf8::step(text, pos);
    pos += s.length;
    if (!s.valid || !is_white_space(s.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvane_telemetry::white_space
