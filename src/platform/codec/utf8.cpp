#include "platform/codec/utf8.hpp"

#include <bit>
#include <cstring>

namespace platform::codec::utf8 {
namespace {

// A lead byte's sequence length (0: it starts none) and the allowed range of the second byte,
// which is what excludes overlong forms, surrogates and values above U+10FFFF; later bytes are
// always 80..BF.
struct Lead {
  std::size_t length;
  std::uint8_t lo, hi;
  std::uint8_t payload_mask;
};

constexpr Lead lead_of(std::uint8_t b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF, 0x1F};
  if (b >= 0xE0 && b <= 0xEF)
    return {3, std::uint8_t(b == 0xE0 ? 0xA0 : 0x80), std::uint8_t(b == 0xED ? 0x9F : 0xBF), 0x0F};
  if (b >= 0xF0 && b <= 0xF4)
    return {4, std::uint8_t(b == 0xF0 ? 0x90 : 0x80), std::uint8_t(b == 0xF4 ? 0x8F : 0xBF), 0x07};
  return {0, 0, 0, 0};
}

std::uint8_t byte_at(std::string_view text, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(text[i]);
}

// How many bytes after the lead at `pos` continue its sequence, at most lead.length - 1.
std::size_t continuation(std::string_view text, std::size_t pos, const Lead& lead) noexcept {
  std::size_t good = 1;
  while (good < lead.length && pos + good < text.size()) {
    const std::uint8_t b = byte_at(text, pos + good);
    const bool ok = good == 1 ? (b >= lead.lo && b <= lead.hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++good;
  }
  return good - 1;
}

// Whether the eight bytes at `p` are all ASCII.
bool ascii8(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080u) == 0;
}

}  // namespace

Step step(std::string_view text, std::size_t pos) noexcept {
  constexpr Step bad{U'\uFFFD', 1, false};
  const std::uint8_t b0 = byte_at(text, pos);
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, true};
  const Lead lead = lead_of(b0);
  if (lead.length == 0 || continuation(text, pos, lead) != lead.length - 1) return bad;
  char32_t cp = b0 & lead.payload_mask;
  for (std::size_t i = 1; i < lead.length; ++i) cp = (cp << 6) | (byte_at(text, pos + i) & 0x3F);
  return {cp, lead.length, true};
}

std::size_t invalid_run(std::string_view text, std::size_t pos) noexcept {
  const Lead lead = lead_of(byte_at(text, pos));
  return lead.length == 0 ? 1 : 1 + continuation(text, pos, lead);
}

std::size_t valid_prefix(std::string_view text) noexcept {
  // The checks of step() written out in the loop: a vocabulary is validated token by token,
  // and a call per character was most of reading one.
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    // ASCII eight bytes at a time, the bulk of log, token and prompt texts; up to the first
    // byte that is not, at once.
    if (pos + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + pos, 8);
      const std::uint64_t high = word & 0x8080808080808080u;
      if (high == 0) {
        pos += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        pos += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
    }
    const std::uint8_t b0 = p[pos];
    if (b0 < 0x80) {
      ++pos;
      continue;
    }
    const Lead lead = lead_of(b0);
    if (lead.length == 0 || lead.length > n - pos) return pos;
    if (p[pos + 1] < lead.lo || p[pos + 1] > lead.hi) return pos;
    for (std::size_t k = 2; k < lead.length; ++k) {
      if ((p[pos + k] & 0xC0) != 0x80) return pos;
    }
    pos += lead.length;
  }
  return pos;
}

bool is_valid(std::string_view text) noexcept {
  return valid_prefix(text) == text.size();
}

void append_lossy(std::string& out, std::string_view text, Replacement rule) {
  while (!text.empty()) {
    const std::size_t good = valid_prefix(text);
    out.append(text.substr(0, good));
    text.remove_prefix(good);
    if (text.empty()) break;
    out.append(kReplacement);
    text.remove_prefix(rule == Replacement::per_run ? invalid_run(text, 0) : 1);
  }
}

std::string lossy(std::string_view text, Replacement rule) {
  std::string out;
  out.reserve(text.size());
  append_lossy(out, text, rule);
  return out;
}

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

std::size_t incomplete_tail(std::string_view text) noexcept {
  const std::size_t n = text.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const std::uint8_t b = byte_at(text, n - k);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: the lead is further back
    const Lead lead = lead_of(b);
    return lead.length > k && continuation(text, n - k, lead) == k - 1 ? k : 0;
  }
  return 0;
}

void append_code_point(std::string& out, char32_t cp) {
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

}  // namespace platform::codec::utf8
