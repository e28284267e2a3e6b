#include "platform/codec/utf8.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Well-formedness of 32 bytes at a time with AVX2, after Keiser and Lemire's lookup method:
// every pair of adjacent bytes is classified by three table lookups (the first byte's high and
// low nibble, the second's high nibble), whose AND is non-zero exactly for the pairs no
// well-formed text has, except that two continuation bytes are allowed where the byte two or
// three back leads a sequence that long. A vocabulary, one long text of short pieces that
// mostly hold a character or two beyond ASCII, takes a sixth of the bytewise loop's time.
namespace lookup {
constexpr std::uint8_t kTooShort = 1 << 0;  // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;   // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;  // F4 90.. and above
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F; tells itself apart by the low nibble
constexpr std::uint8_t kTwoConts = 1 << 7;      // allowed where a third or fourth byte is due
constexpr std::uint8_t kAny = kTooShort | kTooLong | kTwoConts;  // whatever the low nibble
constexpr std::uint8_t kHigh = kAny | kTooLarge | kTooLarge1000;

// Each indexed by a nibble.
// clang-format off
alignas(16) constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,  // a continuation
    kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) constexpr std::uint8_t kFirstLow[16] = {
    kAny | kOverlong3 | kOverlong2 | kOverlong4, kAny | kOverlong2, kAny, kAny,
    kAny | kTooLarge, kHigh, kHigh, kHigh,
    kHigh, kHigh, kHigh, kHigh, kHigh, kHigh | kSurrogate, kHigh, kHigh};
constexpr std::uint8_t kCont8 =
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
constexpr std::uint8_t kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
constexpr std::uint8_t kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
alignas(16) constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kCont8,    kCont9,    kContAB,   kContAB,   kTooShort, kTooShort, kTooShort, kTooShort};
// clang-format on

__attribute__((target("avx2"))) __m256i table(const std::uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

// How many leading bytes, whole blocks of 32, pass; the check stops at the first block that
// does not. A sequence may run on past the last block passed: the caller checks from the
// character that the last bytes passed belong to.
__attribute__((target("avx2"))) std::size_t passed_blocks(const std::uint8_t* p, std::size_t n) {
  const __m256i first_high = table(kFirstHigh);
  const __m256i first_low = table(kFirstLow);
  const __m256i second_high = table(kSecondHigh);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i third_from = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_from = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i before = _mm256_setzero_si256();  // the block before: ASCII at the start
  std::size_t at = 0;
  for (; n - at >= 32; at += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
    // The bytes one, two and three back, across the lanes and from the block before.
    const __m256i carried = _mm256_permute2x128_si256(before, in, 0x21);
    const __m256i back1 = _mm256_alignr_epi8(in, carried, 15);
    const __m256i back2 = _mm256_alignr_epi8(in, carried, 14);
    const __m256i back3 = _mm256_alignr_epi8(in, carried, 13);
    const __m256i pair = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(back1, 4), nibble)),
            _mm256_shuffle_epi8(first_low, _mm256_and_si256(back1, nibble))),
        _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble)));
    // 0x80 where the byte must be a third or fourth one: E0.. two back or F0.. three back.
    const __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(back2, third_from), _mm256_subs_epu8(back3, fourth_from)),
        top);
    const __m256i error = _mm256_xor_si256(pair, must_continue);
    if (!_mm256_testz_si256(error, error)) break;
    before = in;
  }
  return at;
}
}  // namespace lookup

// Where the bytewise check may take over: the start of the last character that begins in the
// blocks passed (everything before it is well-formed), or 0.
std::size_t checked_ahead(const std::uint8_t* p, std::size_t n) noexcept {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (n < 64 || !avx2) return 0;
  std::size_t at = lookup::passed_blocks(p, n);
  // At most three continuation bytes end the blocks passed, behind their lead.
  for (std::size_t back = 0; at > 0 && back < 4; ++back) {
    if ((p[--at] & 0xC0) != 0x80) break;
  }
  return at;
}
#else
std::size_t checked_ahead(const std::uint8_t*, std::size_t) noexcept {
  return 0;
}
#endif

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
  std::size_t pos = checked_ahead(p, n);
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
