#include "platform/codec/base58.hpp"

#include <gtest/gtest.h>

#include "platform/codec/hex.hpp"

namespace platform::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base58, KnownVectors) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
      {"000000287fb4cd", "111233QC4"},
      {"10c8511e", "Rt5zm"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"572e4794", "3EFU7m"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex_decode(c.hex).value();
    EXPECT_EQ(base58_encode(bytes), c.text) << c.hex;
    EXPECT_EQ(base58_decode(c.text).value(), bytes) << c.text;
  }
}

TEST(Base58, RoundTripsLeadingZerosAndLongInputs) {
  Bytes data{0, 0, 0};
  for (int n = 0; n < 80; ++n) {
    EXPECT_EQ(base58_decode(base58_encode(data)).value(), data);
    data.push_back(static_cast<std::uint8_t>(n * 97 + 1));
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const char* text : {"0", "O", "I", "l", "2g+", "2g ", "+"}) {
    auto result = base58_decode(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind(), CodecError::Kind::InvalidByte) << text;
  }
  EXPECT_EQ(base58_decode("abc0").error().detail(), 3u);
}

// Decoding costs the input length times the output length, so a reader that knows how long the
// bytes may be gives up as soon as they grow past it instead of decoding a huge text in full.
TEST(Base58, BoundedDecodingStopsAtTheLimit) {
  const Bytes bytes = hex_decode("0000287fb4cd").value();
  const std::string text = base58_encode(bytes);
  EXPECT_EQ(base58_decode(text, bytes.size()).value(), bytes);
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, bytes.size() - 1}) {
    auto result = base58_decode(text, limit);
    ASSERT_FALSE(result) << limit;
    EXPECT_EQ(result.error().kind(), CodecError::Kind::InvalidLength) << limit;
  }
  EXPECT_EQ(base58_decode("111", 2).error().kind(), CodecError::Kind::InvalidLength);
  EXPECT_EQ(base58_decode(std::string(1 << 20, 'z'), 64).error().kind(),
            CodecError::Kind::InvalidLength);
  EXPECT_EQ(base58_decode(std::string(1 << 20, '1'), 64).error().kind(),
            CodecError::Kind::InvalidLength);
  // A stray character ahead of the limit is still named as such.
  EXPECT_EQ(base58_decode("2g0", 64).error().kind(), CodecError::Kind::InvalidByte);
}

}  // namespace
}  // namespace platform::codec
