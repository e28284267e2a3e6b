/*
 * Checks both directions of the hexadecimal codec: lowercase output, input in either case, and the
 * exact error, offset included, for refused texts.
 */
#include "platform/codec/hex.hpp"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesLowercaseAndRoundTripsEveryByte) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  // The 256 byte values put each digit in both the high and the low position.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)).value(), all);
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(hex_decode("DEADbeef").value(), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(hex_decode("").value(), Bytes{});
}

TEST(Hex, RefusesOddLengthAndStrayCharacters) {
  struct Case {
    const char* text;
    CodecError expected;
  };
  // Offsets count from zero. "00 11" and "aabb\n" also have an odd length, yet the stray character
  // is what they report, because characters are checked first.
  const Case cases[] = {
      {"abc", CodecError::make<CodecError::Kind::OddLength>()},
      {"0g", CodecError::make<CodecError::Kind::InvalidByte>(1)},
      {"00 11", CodecError::make<CodecError::Kind::InvalidByte>(2)},
      {"0x00", CodecError::make<CodecError::Kind::InvalidByte>(1)},
      {"aabb\n", CodecError::make<CodecError::Kind::InvalidByte>(4)},
  };
  for (const auto& c : cases) {
    auto result = hex_decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.expected) << c.text;
  }
  EXPECT_EQ(hex_decode("abc").error().to_string(), "odd number of digits");
}

}  // namespace
}  // namespace platform::codec
