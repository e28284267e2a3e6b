/*
 * Tests certificate generation and verification against each other, then verification alone
 * against certificates built with OpenSSL. Refusals are mostly compared by their exact text, which
 * shows which check refused, so rewording a text means changing it here too. The last tests cover
 * the signature algorithms that the TLS priority string allows and the DER helpers on which both
 * certificate paths rest.
 */
#include "platform/quic/libp2p_tls.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/quic/der.hpp"
#include "platform/quic/tls_internal.hpp"

namespace platform::quic {
namespace {

using platform::crypto::Ed25519SigningKey;

// A fixed seed makes the host key repeatable; the certificates made from it still differ from run
// to run.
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
  ASSERT_TRUE(cert) << cert.error().detail();
  auto key = verify_libp2p_certificate(cert->der());
  ASSERT_TRUE(key) << key.error().detail();
  EXPECT_EQ(*key, host.public_key());

  // Find the extension bytes in the DER: 30 68 04 24 08 01 12 20 <key> 04 40 <sig>.
  std::vector<std::uint8_t> prefix{0x30, 0x68, 0x04, 0x24, 0x08, 0x01, 0x12, 0x20};
  // The lengths in the pattern add up: 0x24 is the 36-byte key field, 0x40 the 64-byte signature,
  // and 0x68 is 104 = 2 + 36 + 2 + 64. The signature itself is left out of the search.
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

// Each variant departs from the standard certificate in one respect, so the expected text pins the
// refusal to the matching check. The verifier uses the current time here, which lies past the
// expired variant's end in 2000.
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
    ASSERT_TRUE(cert) << cert.error().detail();
    auto key = verify_libp2p_certificate(cert->der());
    if (c.refusal) {
      // Prints the enum's number, to tell which case failed.
      ASSERT_FALSE(key) << static_cast<int>(c.variant);
      EXPECT_EQ(key.error().detail(), c.refusal);
    } else {
      ASSERT_TRUE(key) << key.error().detail();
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
  // This byte lies inside the last integer of the ECDSA signature. Flipping a bit there keeps all
  // DER lengths intact, so the certificate still parses and the refusal comes from the signature
  // check.
  broken[broken.size() - 3] ^= 0x40;
  auto key = verify_libp2p_certificate(broken);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().detail(), "certificate self-signature is invalid");

  // Valid DER, a SEQUENCE holding the integer 0, but not a certificate.
  const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(verify_libp2p_certificate(garbage));
  // With the last byte gone, the outer length claims more than is there.
  EXPECT_FALSE(verify_libp2p_certificate(std::span(der).first(der.size() - 1)));
}

TEST(Libp2pCertificate, ValidityWindowIsChecked) {
  auto cert = Libp2pCertificate::generate(host_key(0x44));
  ASSERT_TRUE(cert);
  using namespace std::chrono;
  // Passing the time explicitly keeps the test independent of the clock: 1970 is before the start
  // in 1975, while 2200 is before the end in 4096.
  const auto before = sys_days{year{1970} / 6 / 1};
  auto key = verify_libp2p_certificate(cert->der(), before);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().detail(), "certificate is outside its validity period");
  EXPECT_TRUE(verify_libp2p_certificate(cert->der(), sys_days{year{2200} / 1 / 1}));
}

// A libp2p certificate made outside GnuTLS, so its self-signature can use any key and digest.
std::vector<std::uint8_t> crafted_certificate(const Ed25519SigningKey& host, bool rsa,
                                              const EVP_MD* digest) {
  // The key's type follows the flag and the digest is chosen separately at signing. The smart
  // pointers free key and certificate on every return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // An empty vector stands for failure throughout this function; the caller asserts that the
  // result is not empty.
  if (!key || !x) return {};
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  // Valid from a day ago until 365 days ahead, so the verifier's default time falls inside the
  // window.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 365);
  X509_set_pubkey(x.get(), key.get());

  // Starting from null makes OpenSSL allocate the buffer, which is released once its bytes are in
  // the message.
  unsigned char* spki = nullptr;
  const int spki_len = i2d_PUBKEY(key.get(), &spki);
  if (spki_len <= 0) return {};
  std::vector<std::uint8_t> message(kLibp2pSignaturePrefix.begin(), kLibp2pSignaturePrefix.end());
  message.insert(message.end(), spki, spki + spki_len);
  OPENSSL_free(spki);
  const auto signature = host.sign(message);
  // The extension is assembled by hand in the same layout as signed_key_der produces, so a refusal
  // can be put down to the self-signature's hash.
  std::vector<std::uint8_t> key_proto{0x08, 0x01, 0x12, 0x20};
  key_proto.insert(key_proto.end(), host.public_key().begin(), host.public_key().end());
  std::vector<std::uint8_t> body, value;
  der::append(body, 0x04, key_proto);
  der::append(body, 0x04, signature);
  der::append(value, 0x30, body);

  // The 1 makes OpenSSL read the text only as a dotted number, not as a name.
  ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kLibp2pExtensionOid).c_str(), 1);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
  // The 1 marks the extension critical. OpenSSL copies the OID and the value into the extension,
  // and the extension into the certificate, so all three are freed below whether or not adding
  // worked.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, octets);
  const bool added = ext && X509_add_ext(x.get(), ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(octets);
  ASN1_OBJECT_free(oid);
  // Signing comes last because the signature covers the extension. X509_sign returns the
  // signature's size, or 0 on failure.
  if (!added || X509_sign(x.get(), key.get(), digest) <= 0) return {};

  unsigned char* der_out = nullptr;
  const int der_len = i2d_X509(x.get(), &der_out);
  if (der_len <= 0) return {};
  std::vector<std::uint8_t> out(der_out, der_out + der_len);
  OPENSSL_free(der_out);
  return out;
}

// The limit is 32 bytes of digest: SHA-256 and SHA-384 pass, while SHA-224 with 28, SHA-1 with 20
// and MD5 with 16 do not. RSA and ECDSA keys both appear, to show that the digest decides.
TEST(Libp2pCertificate, SelfSignaturesWithMd5Sha1OrShortHashesAreRefused) {
  const auto host = host_key(0x55);
  struct Case {
    const char* what;
    bool rsa;
    const EVP_MD* digest;
    bool accepted;
  };
  const Case cases[] = {
      {"ecdsa-with-SHA256", false, EVP_sha256(), true},
      {"ecdsa-with-SHA384", false, EVP_sha384(), true},
      {"sha256WithRSAEncryption", true, EVP_sha256(), true},
      {"ecdsa-with-SHA1", false, EVP_sha1(), false},
      {"ecdsa-with-SHA224", false, EVP_sha224(), false},
      {"sha1WithRSAEncryption", true, EVP_sha1(), false},
      {"sha224WithRSAEncryption", true, EVP_sha224(), false},
      {"md5WithRSAEncryption", true, EVP_md5(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto der = crafted_certificate(host, c.rsa, c.digest);
    ASSERT_FALSE(der.empty());
    auto key = verify_libp2p_certificate(der);
    if (c.accepted) {
      ASSERT_TRUE(key) << key.error().detail();
      EXPECT_EQ(*key, host.public_key());
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind(), QuicErrorKind::Tls);
      EXPECT_EQ(key.error().detail(),
                "certificate is self-signed with a hash weaker than 256 bits");
    }
  }
}

// The session priorities decide the signature_algorithms of both the ClientHello and the
// CertificateRequest.
TEST(Libp2pCertificate, NoSha1SignatureSchemeIsOffered) {
  gnutls_priority_t priority = nullptr;
  ASSERT_EQ(gnutls_priority_init(&priority, kTlsPriority, nullptr), 0);
  // The list belongs to the priority object, so that is released only after the loop.
  const unsigned* list = nullptr;
  const int n = gnutls_priority_sign_list(priority, &list);
  ASSERT_GT(n, 0);
  bool ours = false;
  for (int i = 0; i < n; ++i) {
    const auto sign = static_cast<gnutls_sign_algorithm_t>(list[i]);
    SCOPED_TRACE(gnutls_sign_get_name(sign));
    EXPECT_NE(gnutls_sign_get_hash_algorithm(sign), GNUTLS_DIG_SHA1);
    EXPECT_NE(gnutls_sign_get_hash_algorithm(sign), GNUTLS_DIG_MD5);
    // The scheme that fits the P-256 keys made by generate must be on offer, or tightening the
    // priorities could shut out the endpoint's own certificates.
    ours = ours || sign == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
  }
  EXPECT_TRUE(ours);
  gnutls_priority_deinit(priority);
}

// A length of 300 is 0x012c and needs two bytes, so the header is 04 82 01 2c and the element
// takes 304 bytes. Reading it must consume the whole input.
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
  // One byte short of what the header promises, so the read must fail instead of returning a
  // shorter value.
  std::span<const std::uint8_t> cut(out.data(), out.size() - 1);
  EXPECT_FALSE(der::read(cut));
  // The length byte 0x80 means an indefinite length, which BER allows and DER does not.
  const std::uint8_t indefinite[] = {0x30, 0x80, 0x00, 0x00};
  std::span<const std::uint8_t> ind(indefinite);
  EXPECT_FALSE(der::read(ind));
}

}  // namespace
}  // namespace platform::quic
