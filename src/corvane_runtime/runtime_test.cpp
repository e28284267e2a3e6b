/*
 * Pins down the observable contract of the runtime value types: the exact text of each error kind,
 * the byte layout behind a commitment's hash, the order of the descriptor checks and the meaning
 * of default sampling. Expected hashes are computed from hand-written byte strings, so a change of
 * layout shows up even if the code stays consistent with itself.
 */
#include "corvane_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "corvane_runtime/digest.hpp"

namespace corvane_runtime {
namespace {

TEST(RuntimeError, TextsOfEveryCase) {
  // One row per error kind. The Api row goes through api_error, and the Cancelled row passes a
  // TaskId, whose own text gives the doubled word in "task task-7".
  const std::vector<std::pair<RuntimeError, std::string>> cases = {
      {RuntimeError::make<RuntimeError::Kind::Unsupported>("propose"),
       "runtime capability not supported: propose"},
      {RuntimeError::make<RuntimeError::Kind::Http>("capi-adapter: x"),
       "http transport failure: capi-adapter: x"},
      {RuntimeError::make<RuntimeError::Kind::Timeout>(60000),
       "operation timed out after 60000 ms"},
      {api_error({429, "kv_budget_exceeded", "x"}), "runtime api error 429 kv_budget_exceeded: x"},
      {RuntimeError::make<RuntimeError::Kind::MalformedResponse>("m"),
       "malformed runtime response: m"},
      {RuntimeError::make<RuntimeError::Kind::InvalidProfile>(""), "invalid profile id: "},
      {RuntimeError::make<RuntimeError::Kind::TokenOutOfRange>(9),
       "token id 9 outside runtime vocabulary"},
      {RuntimeError::make<RuntimeError::Kind::Cancelled>(TaskId{7}), "task task-7 was cancelled"},
      {RuntimeError::make<RuntimeError::Kind::NotLoaded>(3), "handle 3 is not loaded"},
      {RuntimeError::make<RuntimeError::Kind::InvalidDescriptor>("d"),
       "invalid runtime descriptor: d"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // Formatting through fmt must give the same text as to_string, as callers may use either.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
  EXPECT_EQ(TaskId{0}.to_string(), "task-0");
}

TEST(KvCommitment, HashesStartEndAndTokensLittleEndian) {
  const std::vector<std::uint32_t> one = {42};
  const auto c = KvCommitment::make(5, one);
  EXPECT_EQ(c.start, 5U);
  EXPECT_EQ(c.end, 6U);
  // Bytes in order: start 5, end 6, token 42 (0x2a), four bytes each. The explicit length 12 is
  // needed because the literal holds zero bytes, at which a plain conversion would stop.
  EXPECT_EQ(c.hash_hex, digest::sha256_hex(std::string_view("\x05\0\0\0\x06\0\0\0\x2a\0\0\0", 12)));

  const std::vector<std::uint32_t> three = {1, 2, 3};
  EXPECT_EQ(
      KvCommitment::make(0, three).hash_hex,
      digest::sha256_hex(std::string_view("\0\0\0\0\x03\0\0\0\x01\0\0\0\x02\0\0\0\x03\0\0\0", 20)));
  // An empty range still hashes its start and end, so the input is 8 bytes and not none.
  EXPECT_EQ(KvCommitment::make(0, {}).hash_hex,
            digest::sha256_hex(std::string_view("\0\0\0\0\0\0\0\0", 8)));
  // Known value of SHA-256 over 8 zero bytes.
  EXPECT_EQ(KvCommitment::make(0, {}).hash_hex,
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

TEST(RuntimeDescriptor, ChecksVersionFirstThenHash) {
  const std::string zeros(64, '0');
  EXPECT_TRUE(RuntimeDescriptor::make("llama.cpp", "b1", zeros).has_value());
  // Dropping one digit leaves 63 valid characters, so only the length rule can fail.
  EXPECT_EQ(RuntimeDescriptor::make("e", "b1", zeros.substr(1)).error().to_string(),
            "invalid runtime descriptor: build_hash must be 64 lowercase hex chars: \"" +
                zeros.substr(1) + "\"");
  // Here the length is right at 64, and the uppercase A alone causes the refusal.
  EXPECT_FALSE(RuntimeDescriptor::make("e", "b1", "A" + zeros.substr(1)).has_value());
  // Both arguments are bad, and the version is the one reported. The detail leaves out the
  // "invalid runtime descriptor" prefix.
  EXPECT_EQ(RuntimeDescriptor::make("e", "", "bad").error().detail(), "version is empty");
  EXPECT_EQ(RuntimeDescriptor::make("e", "v", "a\"b").error().detail(),
            "build_hash must be 64 lowercase hex chars: \"a\\\"b\"");
}

TEST(SamplingParams, OnlyTheExactDefaultIsGreedy) {
  EXPECT_TRUE(SamplingParams{}.is_default());
  SamplingParams seeded;
  // Seed 0 is still a seed: presence counts, not the value.
  seeded.seed = 0;
  EXPECT_FALSE(seeded.is_default());
  SamplingParams k50;
  k50.top_k = 50;
  EXPECT_FALSE(k50.is_default());
}

}  // namespace
}  // namespace corvane_runtime
