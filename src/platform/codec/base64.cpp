/*
 * Encodes and decodes base64 in three forms that differ in alphabet and padding. Both directions
 * pack a group into the low 24 bits of an integer, three bytes on one side and four 6-bit symbols
 * on the other, then treat a short last group separately. Decoding checks padding, symbols and
 * length before it builds output, and refuses leftover bits that are not zero, so a byte string
 * has one accepted text per form.
 */
#include "platform/codec/base64.hpp"

#include <array>

namespace platform::codec {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Entries stay -1 for characters outside the alphabet. The cast to unsigned char keeps bytes above
// 127 from becoming negative indexes.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

bool padded(Base64Form form) {
  return form != Base64Form::UrlSafeNoPad;
}

const DecodeTable& table_of(Base64Form form) {
  return form == Base64Form::Standard ? kStandardTable : kUrlSafeTable;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  const std::string_view alphabet = form == Base64Form::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Unpadded output may use less.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 4d 61 6e give n = 0x4d616e, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]};
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second with four zero bits at its end; two bytes fill three
  // symbols, with two zero bits.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    if (padded(form)) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    if (padded(form)) out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CodecError> base64_decode(std::string_view text,
                                                                   Base64Form form) {
  const DecodeTable& table = table_of(form);
  using Kind = CodecError::Kind;

  // Split off the padding first: it may only be the last one or two characters.
  std::size_t symbols = text.size();
  // At most two '=' are stripped. "A===" keeps "A=", and the loop below then reports
  // InvalidPadding at index 1.
  if (padded(form)) {
    if (text.size() % 4 != 0) return std::unexpected(CodecError::make<Kind::InvalidLength>());
    while (symbols > 0 && text.size() - symbols < 2 && text[symbols - 1] == '=') --symbols;
  }
  for (std::size_t i = 0; i < symbols; ++i) {
    if (table[static_cast<unsigned char>(text[i])] >= 0) continue;
    if (text[i] == '=') return std::unexpected(CodecError::make<Kind::InvalidPadding>(i));
    return std::unexpected(CodecError::make<Kind::InvalidByte>(i));
  }
  const std::size_t tail = symbols % 4;
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (tail == 1) return std::unexpected(CodecError::make<Kind::InvalidLength>());

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  // Only for indexes below `symbols`: the loop above has ruled out -1 there, which the cast would
  // turn into a huge number.
  auto value = [&](std::size_t k) {
    return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[k])]);
  };
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t n = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  if (tail == 2) {
    const std::uint32_t n = value(i) << 18 | value(i + 1) << 12;
    // Two symbols carry 12 bits and the byte takes 8, so the other four must be zero. "QQ==" gives
    // 0x410000 and passes; "QR==" gives 0x411000 and is refused at index 1.
    if ((n & 0xffff) != 0) return std::unexpected(CodecError::make<Kind::NonCanonicalBits>(i + 1));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
  } else if (tail == 3) {
    const std::uint32_t n = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6;
    // Three symbols carry 18 bits for two bytes, which leaves two that must be zero.
    if ((n & 0xff) != 0) return std::unexpected(CodecError::make<Kind::NonCanonicalBits>(i + 2));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  }
  return out;
}

// Skips '=' wherever it stands and checks neither length nor padding, so nullopt does not mean
// that the text decodes.
std::optional<std::size_t> base64_find_stray_byte(std::string_view text, Base64Form form) {
  const DecodeTable& table = table_of(form);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (table[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') return i;
  }
  return std::nullopt;
}

}  // namespace platform::codec
