// The three hashes of a session, checked against bytes laid out by hand and hashed with the
// platform SHA-256, and against digests worked out outside this code.

#include "corvane_session/session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane_session/negotiation.hpp"
#include "corvane_session/test_support.hpp"
#include "corvane_session/verifydrafts/records.hpp"

namespace corvane_session {
namespace {

using namespace corvane_session::testing;

// The chain hashes the 32 decoded bytes and not the 64 characters, so expected inputs are built
// from these.
std::vector<std::uint8_t> genesis_bytes() {
  return *platform::codec::hex_decode(GENESIS_PREFIX_HASH);
}

TEST(PrefixChain, GenesisIsTheDigestOfNothing) {
  EXPECT_EQ(GENESIS_PREFIX_HASH, hex_sha256(std::string_view{}));
  // A pin commitment has no previous hash in front of its tokens, so an empty list hashes empty
  // input and gives the genesis value.
  EXPECT_EQ(negotiation::pin_commitment_of({}), GENESIS_PREFIX_HASH);
}

TEST(PrefixChain, HashesThePreviousBytesThenLittleEndianTokens) {
  struct Case {
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint8_t> tail;  // the token bytes as they must enter the hash
  };
  // The token 0x04030201 must enter as 01 02 03 04, which a big-endian writer would reverse;
  // 0xFFFFFFFF and 0 cover both ends of the range.
  const Case cases[] = {
      {{}, {}},
      {{1}, {0x01, 0x00, 0x00, 0x00}},
      {{0x04030201, 0xFFFFFFFF, 0},
       {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    auto bytes = genesis_bytes();
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    // An expected value equals a string only when it holds one, so a refusal fails this comparison
    // too.
    EXPECT_EQ(compute_prefix_hash(GENESIS_PREFIX_HASH, c.tokens), hex_sha256(bytes))
        << c.tokens.size() << " tokens";
  }
  // Worked out elsewhere: two links of a chain.
  const auto first = compute_prefix_hash(GENESIS_PREFIX_HASH,
                                         std::vector<std::uint32_t>{0x04030201, 0xFFFFFFFF, 0});
  // Must stop the test on failure, because the second link is computed from *first.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "6e3c7f28027796caeeeeb9d52e5662a3f1940e80e7aa34a422f1308643a80d76");
  EXPECT_EQ(compute_prefix_hash(*first, std::vector<std::uint32_t>{7}),
            "20626ddbb8628856d34ac34efff239ae7a8a767e7d28f4e143fc1f2f06c7b287");
}

TEST(PrefixChain, RefusesAPreviousHashThatIsNotLowercaseHex) {
  std::string upper(GENESIS_PREFIX_HASH);
  // The cast to unsigned char is needed because toupper is undefined for negative values; digits
  // pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each text breaks the form in one way: upper case, 63 characters, 65 characters, a letter past
  // f, and nothing at all.
  const std::string cases[] = {
      upper,
      std::string(GENESIS_PREFIX_HASH.substr(0, 63)),
      std::string(GENESIS_PREFIX_HASH) + "0",
      std::string(63, 'a') + "g",
      "",
  };
  for (const auto& previous : cases) {
    auto r = compute_prefix_hash(previous, std::vector<std::uint32_t>{1});
    ASSERT_FALSE(r) << previous;
    EXPECT_EQ(r.error().kind(), SessionError::Kind::InvalidPrefixHash);
    // The detail must be the refused text itself, without the quotes that the display adds.
    EXPECT_EQ(r.error().detail(), previous);
  }
  EXPECT_EQ(debug_string(compute_prefix_hash("a\"b", {}).error()), R"(InvalidPrefixHash("a\"b"))");
}

TEST(PinCommitment, HashesTheTokensAloneLittleEndian) {
  // 256 is 0x00000100, so its bytes run 0, 1, 0, 0; with 1 before it, the eight bytes show both
  // the byte order and the token order.
  EXPECT_EQ(negotiation::pin_commitment_of(std::vector<std::uint32_t>{1, 256}),
            hex_sha256(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(negotiation::pin_commitment_of(std::vector<std::uint32_t>{1, 256}),
            "242045e2f1bb37769b514f182fd91b3d215324cb57f187cced1e9c62921dbac3");
}

TEST(ParamsHash, HashesTheCanonicalTextOfWholeSettings) {
  using verifydrafts::GenerationParams;
  struct Case {
    GenerationParams params;
    std::string_view canonical;
  };
  // The keys stand in alphabetical order and whole floats lose their fraction, so 1.0F is written
  // as 1. Negative zero is written as 0, so both zeros give one hash, and the largest seed must
  // keep all its digits.
  const Case cases[] = {
      {{std::nullopt, 1.0F, 1.0F, 40}, R"({"seed":null,"temperature":1,"top_k":40,"top_p":1})"},
      {{UINT64_MAX, -2.0F, -0.0F, 0},
       R"({"seed":18446744073709551615,"temperature":-2,"top_k":0,"top_p":0})"},
      {{7, -0.0F, 3.0F, UINT32_MAX}, R"({"seed":7,"temperature":0,"top_k":4294967295,"top_p":3})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifydrafts::batch_generation_params_hash(c.params), hex_sha256(c.canonical))
        << c.canonical;
  EXPECT_EQ(verifydrafts::batch_generation_params_hash(cases[0].params),
            "3d7c271e9dfc5598a4c6ac2b1867f04017ef18ac48515bb4a0d5e130ca2ff773");
}

TEST(ParamsHash, FailsClosedOnSettingsThatAreNotWholeNumbers) {
  using verifydrafts::GenerationParams;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each row has one bad value, in temperature or in top_p, so both fields are shown to be
  // checked. 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer.
  const GenerationParams cases[] = {
      {std::nullopt, 0.7F, 1.0F, 40},
      {std::nullopt, nan, 1.0F, 40},
      {std::nullopt, inf, 1.0F, 40},
      {std::nullopt, -inf, 1.0F, 40},
      {std::nullopt, 1.0F, 0.95F, 40},
      {std::nullopt, 1e19F, 1.0F, 40},  // whole, but no signed 64-bit integer holds it
      {std::nullopt, 1.0F, 9223372036854775808.0F, 40},
  };
  for (const auto& g : cases) {
    auto h = verifydrafts::batch_generation_params_hash(g);
    ASSERT_FALSE(h) << g.temperature << " " << g.top_p;
    // Fractions, NaN, infinities and values out of range all end in the same text, so a caller
    // cannot tell them apart by it.
    EXPECT_EQ(h.error().to_string(), "sampling parameter is not integral (fail-closed)");
  }
  // The most negative value a signed 64-bit integer holds is whole and exact.
  EXPECT_TRUE(verifydrafts::batch_generation_params_hash(
      {std::nullopt, -9223372036854775808.0F, 1.0F, 40}));
}

}  // namespace
}  // namespace corvane_session
