/*
 * Tests signing keys, verifying keys and the decoding of public keys. Published vectors fix the
 * exact bytes; other tests then reuse one key for many signatures, alter signatures, and compare
 * the accepted public keys with a second, slower calculation of the curve condition. Most inputs
 * start as hex text, pass through the small helpers below and come back as hex for comparison, so
 * a failure prints readable values.
 */
#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/codec/hex.hpp"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::codec::hex_decode;
using platform::codec::hex_encode;

Bytes hex(std::string_view text) {
  return hex_decode(text).value();
}

// The text must decode to exactly 32 bytes: the copy goes by the decoded length, and the array is
// not initialised beforehand.
Ed25519Seed seed_of(std::string_view text) {
  Ed25519Seed seed;
  const Bytes bytes = hex(text);
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// Hex texts: 64 digits for each key half, 128 for the signature, and a message of any even length,
// including none.
struct Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1, 2, 3 and SHA(abc).
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kVectors) {
    const Ed25519Seed seed = seed_of(v.seed);
    const auto key = Ed25519SigningKey::from_seed(seed);
    EXPECT_EQ(hex_encode(key.public_key()), v.public_key);
    EXPECT_EQ(key.seed(), seed);
    const Bytes message = hex(v.message);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared and not just
    // whether they verify.
    EXPECT_EQ(hex_encode(key.sign(message)), v.signature);

    const auto verifier = Ed25519VerifyingKey::from_bytes(key.public_key()).value();
    EXPECT_TRUE(verifier.verify(message, hex(v.signature)));
  }
}

// A key reuses its signing contexts: what one signature leaves behind must not change the next.
TEST(Ed25519, OneKeySigningOneMessageAfterAnotherGivesEachItsOwnSignature) {
  const auto key = Ed25519SigningKey::from_seed(seed_of(kVectors[3].seed));
  const Bytes long_message = hex(kVectors[3].message);
  // Lengths of 0, 1 and 1000 bytes around the 64-byte message make each signature follow one of
  // another length, where leftover state would show.
  const Bytes others[] = {Bytes{}, hex("72"), Bytes(1000, 0x5a)};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(hex_encode(key.sign(long_message)), kVectors[3].signature) << round;
    for (const auto& m : others) {
      // A new key has no idle context yet, so its signature comes from a context that has signed
      // nothing before and serves as the reference.
      const auto fresh = Ed25519SigningKey::from_seed(seed_of(kVectors[3].seed));
      EXPECT_EQ(key.sign(m), fresh.sign(m)) << round << " " << m.size();
    }
  }
}

TEST(Ed25519, VerifyRefusesTamperingAndWrongLengths) {
  const auto key = Ed25519SigningKey::from_seed(seed_of(kVectors[2].seed));
  const auto verifier = Ed25519VerifyingKey::from_bytes(key.public_key()).value();
  const Bytes message = hex("af82");
  const auto signature = key.sign(message);
  ASSERT_TRUE(verifier.verify(message, signature));

  EXPECT_FALSE(verifier.verify(hex("af83"), signature));
  EXPECT_FALSE(verifier.verify(Bytes{}, signature));
  // Bytes 0 and 31 are the ends of R, 32 and 63 the ends of S, so one flipped bit is tried at both
  // edges of each half.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    auto bad = signature;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verifier.verify(message, bad)) << i;
  }
  EXPECT_FALSE(verifier.verify(message, std::span(signature).first(63)));
  Bytes longer(signature.begin(), signature.end());
  longer.push_back(0);
  EXPECT_FALSE(verifier.verify(message, longer));

  const auto other = Ed25519VerifyingKey::from_bytes(hex(kVectors[0].public_key)).value();
  EXPECT_FALSE(other.verify(message, signature));
}

TEST(Ed25519, VerifyRefusesANonCanonicalScalar) {
  // S + L satisfies the same equation; RFC 8032 requires S < L, and so does OpenSSL.
  const Bytes message;
  auto signature = hex(kVectors[0].signature);
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds the group order to S, the second half of the signature, byte by byte from the least
  // significant end. The first step gives 0x5f + 0xed = 0x14c: 0x4c is stored and 1 carried on.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The top bytes give 0x0b + 0x10 = 0x1b, so the sum fits in 32 bytes. A lost carry would change
  // S modulo the order, and the refusal below would then prove nothing about the range check.
  ASSERT_EQ(carry, 0u);
  const auto verifier = Ed25519VerifyingKey::from_bytes(hex(kVectors[0].public_key)).value();
  EXPECT_FALSE(verifier.verify(message, signature));
}

TEST(Ed25519, PlainVerificationAcceptsSmallOrderKeys) {
  // The identity point as key with R = identity and S = 0 passes the plain check for every
  // message. Verification here is the plain one on purpose; callers that need more refuse
  // such keys themselves.
  Bytes identity(32, 0);
  // A point is encoded as its y in little-endian order with the sign of x in the top bit, so the
  // identity (0, 1) is a 1 followed by zeros. The same bytes form R in the signature below.
  identity[0] = 1;
  const auto verifier = Ed25519VerifyingKey::from_bytes(identity).value();
  Bytes signature(64, 0);
  signature[0] = 1;
  EXPECT_TRUE(verifier.verify(hex("00"), signature));
  EXPECT_TRUE(verifier.verify(hex("c0ffee"), signature));
}

TEST(Ed25519, PublicKeyMustBeThirtyTwoBytesOfACurvePoint) {
  // Length is checked before the curve, so this reports the length whatever the bytes hold.
  EXPECT_EQ(Ed25519VerifyingKey::from_bytes(Bytes(31, 1)).error().to_string(),
            "Ed25519 public key must be 32 bytes");
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(Bytes(33, 1)));
  // y = 2 has no x on the curve, with either sign bit.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  EXPECT_EQ(Ed25519VerifyingKey::from_bytes(not_a_point).error().to_string(),
            "Ed25519 public key is not a point on the curve");
  // Sets only the sign bit in the last byte; y is still 2.
  not_a_point[31] = 0x80;
  EXPECT_FALSE(Ed25519VerifyingKey::from_bytes(not_a_point));
  // y = 0 is a point (x^2 = -1 has a root); the all-zero key is therefore accepted.
  EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(Bytes(32, 0)));
  for (const auto& v : kVectors) EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(hex(v.public_key)));
}

// Euler's criterion, the long way: (u/v)^((p-1)/2) is 0 or 1 exactly when y is a point's.
bool euler_says_point(const Bytes& encoded) {
  // BN_bin2bn reads big-endian, so the bytes are reversed; the sign bit then sits at the top of
  // the first byte and is masked off.
  Bytes y_be(encoded.rbegin(), encoded.rend());
  y_be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto big = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), &BN_free); };
  auto p = big(), d = big(), y = big(), y2 = big(), u = big(), v = big(), e = big(), r = big();
  // BN_hex2bn takes a pointer to a pointer and fills the number already there, so p and d keep
  // their owners.
  BIGNUM* pp = p.get();
  BIGNUM* dp = d.get();
  BN_hex2bn(&pp, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  BN_hex2bn(&dp, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  BN_bin2bn(y_be.data(), 32, y.get());
  // A 255-bit y can reach p + 18, so it is reduced first.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get());
  // p is odd, so dropping its lowest bit gives (p-1)/2.
  BN_rshift1(e.get(), p.get());
  BN_mod_exp(r.get(), u.get(), e.get(), p.get(), ctx.get());
  // The third possible result, p-1, marks a value with no square root.
  return BN_is_zero(r.get()) || BN_is_one(r.get());
}

TEST(Ed25519, AKeyIsReadAsAPointExactlyWhenEulersCriterionSaysSo) {
  // The fixed seed gives the same 512 encodings on each run.
  std::mt19937_64 random(25519);
  // Counted because two checks that both gave one constant answer would still agree; the bounds at
  // the end rule that out.
  int points = 0;
  for (int i = 0; i < 512; ++i) {
    Bytes encoded(32);
    for (auto& b : encoded) b = static_cast<std::uint8_t>(random());
    // Every fourth one past the prime, where y wraps around.
    if (i % 4 == 0) std::fill(encoded.begin() + 1, encoded.end(), 0xff);
    // With the upper bytes filled, y reaches the prime only if the first byte is 0xed or more:
    // 0xee gives p + 1, which wraps to 1.
    const bool point = euler_says_point(encoded);
    EXPECT_EQ(Ed25519VerifyingKey::from_bytes(encoded).has_value(), point) << hex_encode(encoded);
    points += point ? 1 : 0;
  }
  // About half of all y are a point's.
  EXPECT_GT(points, 180);
  EXPECT_LT(points, 332);
  Bytes one(32, 0);
  one[0] = 1;  // y = 1, u = 0: the neutral point
  EXPECT_TRUE(Ed25519VerifyingKey::from_bytes(one));
}

TEST(Ed25519, OneKeySignsFromManyThreads) {
  const auto key = Ed25519SigningKey::from_seed(seed_of(kVectors[1].seed));
  const Bytes message = hex("72");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The copy shares the underlying key, so the threads draw signing contexts from one common
      // store.
      const auto copy = key;
      for (int i = 0; i < 50; ++i) {
        good[t] += hex_encode(copy.sign(message)) == kVectors[1].signature ? 1 : 0;
      }
    });
  }
  // The joins must come before the counters are read.
  for (auto& t : threads) t.join();
  for (int n : good) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace platform::crypto
