/*
 * Checks the installation key and both ids derived from it, partly with published vectors and
 * partly with freshly generated keys, so layout and length rules are tried on varied input. The
 * peer id tests go both ways: peer_id_for must give the fixed layout, and public_key_from_peer_id
 * must return the key from it and refuse texts of a wrong length, prefix or alphabet. The
 * installation id tests cover its length range and leading zero bytes.
 */
#include "corvane_identity/installation.hpp"

#include <gtest/gtest.h>

#include "platform/codec/base58.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_identity::installation {
namespace {

using platform::codec::hex_decode;
using platform::codec::hex_encode;

// `hex` must be exactly 64 digits, since the copy takes its length from the decoded bytes and the
// array starts without values.
std::array<std::uint8_t, 32> seed_of(std::string_view hex) {
  std::array<std::uint8_t, 32> seed;
  const auto bytes = hex_decode(hex).value();
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

TEST(InstallationIdentity, RebuiltFromItsSeedGivesTheSameKeyAndIds) {
  const auto original = InstallationIdentity::generate();
  const auto rebuilt = InstallationIdentity::from_seed(original.seed_bytes());
  EXPECT_EQ(rebuilt.public_key(), original.public_key());
  EXPECT_EQ(installation_id_for(rebuilt.public_key()), installation_id_for(original.public_key()));
  EXPECT_EQ(peer_id_for(rebuilt.public_key()), peer_id_for(original.public_key()));
  // A second call must draw a new seed; two equal 32-byte random seeds are not a practical chance.
  EXPECT_NE(InstallationIdentity::generate().seed_bytes(), original.seed_bytes());
}

TEST(InstallationIdentity, SignsAsRfc8032AndVerifies) {
  // RFC 8032 section 7.1, test 2.
  const auto identity = InstallationIdentity::from_seed(
      seed_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  EXPECT_EQ(hex_encode(identity.public_key()),
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::vector<std::uint8_t> message{0x72};
  const auto signature = identity.sign(message);
  // Ed25519 signatures are deterministic, so the whole signature can be compared with the
  // published bytes.
  EXPECT_EQ(hex_encode(signature),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
            "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  const auto verifier =
      platform::crypto::Ed25519VerifyingKey::from_bytes(identity.public_key()).value();
  EXPECT_TRUE(verifier.verify(message, signature));
}

TEST(PeerId, IsFiftyTwoCharactersAndDecodesToTheFixedLayout) {
  for (int i = 0; i < 16; ++i) {
    const auto key = InstallationIdentity::generate().public_key();
    const std::string peer_id = peer_id_for(key);
    ASSERT_EQ(peer_id.size(), 52u) << peer_id;
    // The six prefix bytes are the same for every key, and as the leading bytes they fix the first
    // characters of the text too.
    EXPECT_EQ(peer_id.substr(0, 8), "12D3KooW");
    const auto bytes = platform::codec::base58_decode(peer_id).value();
    ASSERT_EQ(bytes.size(), 38u);
    EXPECT_EQ(hex_encode(std::span(bytes).first(6)), "002408011220");
    EXPECT_TRUE(std::equal(key.begin(), key.end(), bytes.begin() + 6));
    EXPECT_EQ(public_key_from_peer_id(peer_id), key);
  }
}

TEST(PeerId, KnownKeyGivesKnownText) {
  // The all-zero key, worked out by hand from the byte layout.
  const std::array<std::uint8_t, 32> zero{};
  std::vector<std::uint8_t> bytes = hex_decode("002408011220").value();
  bytes.resize(38, 0);
  EXPECT_EQ(peer_id_for(zero), platform::codec::base58_encode(bytes));
  EXPECT_EQ(public_key_from_peer_id(peer_id_for(zero)), zero);
}

TEST(PeerId, ReadingBackRefusesOtherForms) {
  const auto key = InstallationIdentity::generate().public_key();
  const std::string good = peer_id_for(key);
  // Builds a text of the right 38 bytes around the real key, so only the prefix comparison can
  // refuse it.
  auto with_prefix = [&](std::string_view prefix_hex) {
    std::vector<std::uint8_t> bytes = hex_decode(prefix_hex).value();
    bytes.insert(bytes.end(), key.begin(), key.end());
    return platform::codec::base58_encode(bytes);
  };
  EXPECT_FALSE(public_key_from_peer_id(""));
  // Losing the last character divides the encoded number by 58 and leaves 37 bytes; adding a "1"
  // below multiplies it by 58 and needs 39. Both miss the required 38.
  EXPECT_FALSE(public_key_from_peer_id(good.substr(0, 51)));
  EXPECT_FALSE(public_key_from_peer_id(good + "1"));
  // The digit 0 is not in the base58 alphabet, so decoding itself fails.
  EXPECT_FALSE(public_key_from_peer_id("0" + good.substr(1)));
  EXPECT_FALSE(public_key_from_peer_id(with_prefix("002408021220")));  // secp256k1 key type
  EXPECT_FALSE(public_key_from_peer_id(with_prefix("122408011220")));  // sha2-256 multihash
  // An installation id is valid base58 but decodes to the 32 digest bytes, so the length check
  // refuses it.
  EXPECT_FALSE(public_key_from_peer_id(installation_id_for(key)));
  // A peer's text may be of any size: a huge one is refused without decoding it in full.
  EXPECT_FALSE(public_key_from_peer_id(std::string(1 << 20, 'z')));
  EXPECT_FALSE(public_key_from_peer_id(good + std::string(1 << 20, '1')));
}

TEST(InstallationId, IsBase58OfTheKeyDigestAndAtMostFortyFourCharacters) {
  // SHA-256 of the RFC 8032 test 1 key, base58-encoded.
  const auto key =
      hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
  const std::string id = installation_id_for(key);
  EXPECT_LE(id.size(), 44u);
  // Even a digest of nothing but zero bytes would give 32 characters, one for each byte.
  EXPECT_GE(id.size(), 32u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_LE(installation_id_for(InstallationIdentity::generate().public_key()).size(), 44u);
  }
}

TEST(InstallationId, DigestWithLeadingZeroByteStartsWithOne) {
  // Search for a key whose digest begins with a zero byte; about one in 256 does.
  std::array<std::uint8_t, 32> key{};
  for (std::uint32_t n = 0;; ++n) {
    // The low 16 bits of the counter go into the first two key bytes, so each n below 65536 tries
    // a different key.
    key[0] = static_cast<std::uint8_t>(n);
    key[1] = static_cast<std::uint8_t>(n >> 8);
    const std::string id = installation_id_for(key);
    const auto digest = platform::codec::base58_decode(id).value();
    // Base58 writes each leading zero byte as one '1', so the decoded digest must still have all
    // 32 bytes.
    if (digest.size() == 32 && digest[0] == 0) {
      EXPECT_EQ(id[0], '1') << n;
      EXPECT_NE(id[1], '1') << "only one zero byte expected at " << n;
      return;
    }
    // The other direction: without a leading zero byte, the first base58 digit is never zero and
    // so never '1'.
    if (id[0] == '1') FAIL() << "a '1' without a leading zero byte at " << n;
    ASSERT_LT(n, 1u << 16);
  }
}

}  // namespace
}  // namespace corvane_identity::installation
