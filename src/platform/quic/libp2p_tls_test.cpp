#include "platform/quic/libp2p_tls.hpp"

#include <gtest/gtest.h>

#include "platform/quic/der.hpp"

namespace platform::quic {
namespace {

using platform::crypto::Ed25519SigningKey;

Ed25519SigningKey host_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return Ed25519SigningKey::from_seed(seed);
}

// The extension value as stock libp2p stacks write it: SEQUENCE of two OCTET STRINGs, the key
// as protobuf 08 01 12 20 || key, the 64-byte signature.
TEST(Libp2pCertificate, CarriesTheHostKeyInTheStandardForm) {
  const auto host = host_key(0x11);
  auto cert = Libp2pCertificate::generate(host);
  ASSERT_TRUE(cert) << cert.error().detail;
  auto key = verify_libp2p_certificate(cert->der());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, host.public_key());

  // Find the extension bytes in the DER: 30 68 04 24 08 01 12 20 <key> 04 40 <sig>.
  std::vector<std::uint8_t> prefix{0x30, 0x68, 0x04, 0x24, 0x08, 0x01, 0x12, 0x20};
  prefix.insert(prefix.end(), host.public_key().begin(), host.public_key().end());
  prefix.push_back(0x04);
  prefix.push_back(0x40);
  auto der = cert->der();
  EXPECT_NE(std::search(der.begin(), der.end(), prefix.begin(), prefix.end()), der.end());
  // Each certificate has its own ephemeral key.
  auto other = Libp2pCertificate::generate(host);
  ASSERT_TRUE(other);
  EXPECT_FALSE(std::equal(der.begin(), der.end(), other->der().begin(), other->der().end()));
}

TEST(Libp2pCertificate, VariantsAreRefusedOrAccepted) {
  const auto host = host_key(0x22);
  struct Case {
    CertificateVariant variant;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {CertificateVariant::NonCritical, nullptr},
      {CertificateVariant::MissingExtension, "certificate lacks the libp2p extension"},
      {CertificateVariant::BitStringFields, "libp2p extension is malformed"},
      {CertificateVariant::BadExtensionSignature, "libp2p extension signature is invalid"},
      {CertificateVariant::UnknownCriticalExtension,
       "certificate has an unknown critical extension 1.3.6.1.4.1.53594.1.99"},
      {CertificateVariant::Expired, "certificate is outside its validity period"},
  };
  for (const auto& c : cases) {
    auto cert = Libp2pCertificate::generate(host, c.variant);
    ASSERT_TRUE(cert) << cert.error().detail;
    auto key = verify_libp2p_certificate(cert->der());
    if (c.refusal) {
      ASSERT_FALSE(key) << static_cast<int>(c.variant);
      EXPECT_EQ(key.error(), c.refusal);
    } else {
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(*key, host.public_key());
    }
  }
}

TEST(Libp2pCertificate, BrokenSelfSignatureAndGarbageAreRefused) {
  auto cert = Libp2pCertificate::generate(host_key(0x33));
  ASSERT_TRUE(cert);
  std::vector<std::uint8_t> der(cert->der().begin(), cert->der().end());

  // The signature value is the last element of the certificate.
  auto broken = der;
  broken[broken.size() - 3] ^= 0x40;
  auto key = verify_libp2p_certificate(broken);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "certificate self-signature is invalid");

  const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(verify_libp2p_certificate(garbage));
  EXPECT_FALSE(verify_libp2p_certificate(std::span(der).first(der.size() - 1)));
}

TEST(Libp2pCertificate, ValidityWindowIsChecked) {
  auto cert = Libp2pCertificate::generate(host_key(0x44));
  ASSERT_TRUE(cert);
  using namespace std::chrono;
  const auto before = sys_days{year{1970} / 6 / 1};
  auto key = verify_libp2p_certificate(cert->der(), before);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "certificate is outside its validity period");
  EXPECT_TRUE(verify_libp2p_certificate(cert->der(), sys_days{year{2200} / 1 / 1}));
}

TEST(Der, ReadsDefiniteLengthsAndRefusesTruncation) {
  std::vector<std::uint8_t> long_value(300, 0xab);
  std::vector<std::uint8_t> out;
  der::append(out, 0x04, long_value);
  EXPECT_EQ(out[1], 0x82);
  std::span<const std::uint8_t> in(out);
  auto e = der::read(in);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->content.size(), 300u);
  EXPECT_TRUE(in.empty());
  std::span<const std::uint8_t> cut(out.data(), out.size() - 1);
  EXPECT_FALSE(der::read(cut));
  const std::uint8_t indefinite[] = {0x30, 0x80, 0x00, 0x00};
  std::span<const std::uint8_t> ind(indefinite);
  EXPECT_FALSE(der::read(ind));
}

}  // namespace
}  // namespace platform::quic
