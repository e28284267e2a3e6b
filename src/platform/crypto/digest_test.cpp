/*
 * Checks the SHA-256 and BLAKE2b-512 functions against fixed digests, compared as hex text. The
 * one-shot calls are tested first, then the streaming objects are fed the same kind of input in
 * pieces and must reach the known digest.
 */
#include "platform/crypto/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/codec/hex.hpp"

namespace platform::crypto {
namespace {

using platform::codec::hex_encode;

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The lengths 0, 3, 56 and 112 try the padding, which needs at least 9 bytes in a 64-byte block:
  // after 56 bytes it spills into a second block, while 112 leaves 48 in the second, where it
  // still fits.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(sha256(c.input)), c.digest) << c.input;
}

TEST(Sha256, StreamingMatchesOneShotAcrossChunkBoundaries) {
  // One million "a", fed in uneven chunks.
  Sha256 hash;
  // 997 is no multiple of 64, so pieces end at shifting places within a block; 1003 full pieces
  // make 999,991 bytes and the last has 9.
  const std::string chunk(997, 'a');
  std::size_t left = 1'000'000;
  while (left > 0) {
    const std::size_t n = std::min(left, chunk.size());
    hash.update(std::string_view(chunk).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(hex_encode(hash.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish starts over
  EXPECT_EQ(hex_encode(hash.update("abc").finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Blake2b512, KnownVectorsAndStreaming) {
  EXPECT_EQ(
      hex_encode(blake2b512({})),
      "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444"
      "934eb04b903a685b1448b755d56f701afe9be2ce");
  const std::string abc = "abc";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(abc.data());
  const char* expected =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533"
      "cc9518d38aa8dbf1925ab92386edd4009923";
  EXPECT_EQ(hex_encode(blake2b512(std::span(bytes, 3))), expected);
  Blake2b512 hash;
  // The empty piece in the middle must leave the running state unchanged.
  hash.update("a").update("").update("bc");
  EXPECT_EQ(hex_encode(hash.finish()), expected);
}

}  // namespace
}  // namespace platform::crypto
