/*
 * Checks the encoder, the strict decoder and the stray-byte search against fixed texts and against
 * each other. The vectors settle the exact spelling in each form, and a round trip shows that both
 * directions agree whatever the length leaves over when divided by three. The tables of refused
 * texts settle which error kind wins when a text breaks more than one rule.
 */
#include "platform/codec/base64.hpp"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A C string passed here ends at its first null, so an input holding a zero byte cannot be a row
// of the vector table.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Base64, KnownVectorsInEveryForm) {
  struct Case {
    const char* input;
    const char* standard;
    const char* url_no_pad;
  };
  // The RFC 4648 test vectors, plus bytes that differ between the two alphabets.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    const Bytes input = bytes_of(c.input);
    std::string url_padded = c.standard;
    // The alphabets differ in just these two symbols, so the padded URL-safe text follows from the
    // standard one: "+/8=" becomes "-_8=".
    for (char& ch : url_padded) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;

    EXPECT_EQ(base64_encode(input, Base64Form::Standard), c.standard);
    EXPECT_EQ(base64_encode(input, Base64Form::UrlSafe), url_padded);
    EXPECT_EQ(base64_encode(input, Base64Form::UrlSafeNoPad), c.url_no_pad);
    EXPECT_EQ(base64_decode(c.standard, Base64Form::Standard).value(), input);
    EXPECT_EQ(base64_decode(url_padded, Base64Form::UrlSafe).value(), input);
    EXPECT_EQ(base64_decode(c.url_no_pad, Base64Form::UrlSafeNoPad).value(), input);
  }
}

TEST(Base64, RoundTripsEveryLengthUpToSixtyFive) {
  Bytes data;
  // Consecutive lengths pass through the three possible endings: no padding, two "=" and one "=".
  for (int n = 0; n <= 65; ++n) {
    for (auto form : {Base64Form::Standard, Base64Form::UrlSafe, Base64Form::UrlSafeNoPad}) {
      EXPECT_EQ(base64_decode(base64_encode(data, form), form).value(), data);
    }
    // Appending after the checks makes the first round the empty input. The step 37 is odd, so the
    // values modulo 256 do not repeat within these lengths; n = 7 gives 270, stored as 14.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, StrictDecodingRefusesEveryOtherSpelling) {
  using K = CodecError::Kind;
  struct Case {
    const char* text;
    Base64Form form;
    K kind;
  };
  // The length of a padded form is judged first: "Zm9v\r\nZm9v" has ten characters and reports its
  // length, while " Zm9vZm9v   " has twelve and reports the space. For the low bits, "g" is symbol
  // 32 and "h" is 33, so "Zh==" sets a bit below the eight that make the byte.
  const Case cases[] = {
      // padding missing, short, long or misplaced
      {"Zg", Base64Form::Standard, K::InvalidLength},
      {"Zg=", Base64Form::Standard, K::InvalidLength},
      {"Zm8", Base64Form::UrlSafe, K::InvalidLength},
      {"Zg===", Base64Form::Standard, K::InvalidLength},
      {"Z===", Base64Form::Standard, K::InvalidPadding},
      {"====", Base64Form::Standard, K::InvalidPadding},
      {"Zg==Zg==", Base64Form::Standard, K::InvalidPadding},
      {"Zm=v", Base64Form::Standard, K::InvalidPadding},
      {"Zg==", Base64Form::UrlSafeNoPad, K::InvalidPadding},
      {"Zm8=", Base64Form::UrlSafeNoPad, K::InvalidPadding},
      // a length no encoder writes
      {"Z", Base64Form::UrlSafeNoPad, K::InvalidLength},
      {"Zm9vY", Base64Form::UrlSafeNoPad, K::InvalidLength},
      // low bits of the last symbol set: "Zh==" and "Zm9=" decode to the same bytes otherwise
      {"Zh==", Base64Form::Standard, K::NonCanonicalBits},
      {"Zm9=", Base64Form::Standard, K::NonCanonicalBits},
      {"Zh", Base64Form::UrlSafeNoPad, K::NonCanonicalBits},
      // the other alphabet, white space and stray characters
      {"-_-_", Base64Form::Standard, K::InvalidByte},
      {"+/+/", Base64Form::UrlSafe, K::InvalidByte},
      {"+/+/", Base64Form::UrlSafeNoPad, K::InvalidByte},
      {"Zm9v\n", Base64Form::UrlSafeNoPad, K::InvalidByte},
      {"Zm9v Zm9v", Base64Form::UrlSafeNoPad, K::InvalidByte},
      {"Zm9v\r\nZm9v", Base64Form::Standard, K::InvalidLength},
      {" Zm9vZm9v   ", Base64Form::Standard, K::InvalidByte},
      {"Zm9*", Base64Form::Standard, K::InvalidByte},
  };
  for (const auto& c : cases) {
    auto result = base64_decode(c.text, c.form);
    // Stops the test on an accepted text, because error() must not be read from a result that
    // holds a value.
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), c.kind) << c.text;
  }
}

TEST(Base64, ReportsTheOffsetOfAStrayByte) {
  // Eight characters are a valid length, so the "!" itself is reported, at its zero-based offset.
  auto result = base64_decode("Zm9v!m9v", Base64Form::Standard);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (CodecError::make<CodecError::Kind::InvalidByte>(4)));
  EXPECT_EQ(result.error().to_string(), "invalid character at offset 4");
}

TEST(Base64, FindsAStrayByteAheadOfLengthAndPadding) {
  struct Case {
    const char* text;
    Base64Form form;
    std::optional<std::size_t> at;
  };
  // The search passes over "=" wherever it stands: in "Zm=v!" it skips offset 2 and stops at the
  // "!".
  const Case cases[] = {
      {"Zm9v", Base64Form::Standard, std::nullopt},
      {"Zg==", Base64Form::UrlSafeNoPad, std::nullopt},  // "=" is left to the decoder
      {"-_8", Base64Form::UrlSafe, std::nullopt},
      {"Zm9v\r\nZm9v", Base64Form::Standard, 4},  // the decoder names the length first
      {"Zm=v!", Base64Form::UrlSafeNoPad, 4},
      {"+/", Base64Form::UrlSafe, 0},
      {"-_", Base64Form::Standard, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_find_stray_byte(c.text, c.form), c.at) << c.text;
}

}  // namespace
}  // namespace platform::codec
