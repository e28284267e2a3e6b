/*
 * Walks byte strings one UTF-8 sequence at a time. Both public functions advance by the length
 * valid_len reports and differ only at a 0, where is_utf8 stops and utf8_lossy substitutes a
 * replacement character.
 */
#include "corvane_runtime/text.hpp"

#include <cstddef>

namespace corvane_runtime::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t valid_len(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // Only the second byte's range is narrowed: after E0 to exclude overlong forms, after ED to
    // exclude surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // This check must precede the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      return 0;
    }
  }
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = valid_len(bytes, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = valid_len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next one: a cut-off E2 82 gives two
      // replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace corvane_runtime::text
