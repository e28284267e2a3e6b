/*
 * Builds and checks X.509 certificates in which an Ed25519 host key vouches for a separate TLS
 * key. Generation makes the TLS key first, has the host key sign its encoded public part, stores
 * that signature in an extension and self-signs the result last. Verification goes the other way:
 * it parses the certificate, checks its dates and self-signature, takes the extension apart and
 * rebuilds the signed message. GnuTLS does the X.509 and signature work, while the small DER
 * reader supplies the exact byte ranges that signatures cover. Each failure becomes a Tls error
 * with its own text.
 */
#include "platform/quic/libp2p_tls.hpp"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <chrono>
#include <cstring>

#include "platform/codec/random.hpp"
#include "platform/quic/der.hpp"
#include "platform/quic/texts.hpp"
#include "platform/quic/tls_internal.hpp"

namespace platform::quic {

namespace {

constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagSequence = 0x30;
// Protobuf header written before the 32 raw key bytes, giving 36 bytes in all. Generation and
// verification share it, so changing it here alters both what is sent and what is accepted.
constexpr std::array<std::uint8_t, 4> kEd25519KeyPrefix{0x08, 0x01, 0x12, 0x20};

// Midnight UTC of the given day in seconds since 1970. For 1975-01-01 that is 1826 days * 86400 =
// 157766400. The year 4096 used below needs a 64-bit time_t.
std::time_t unix_time(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<std::time_t>(
      duration_cast<seconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count());
}

QuicError tls_error(std::string_view step, int code) {
  return QuicError::make<QuicError::Kind::Tls>(
      fmt::format(texts::kTlsStep, step, gnutls_strerror(code)));
}

// The self-signature's hash must be at least 256 bits long and neither MD5 nor SHA-1. EdDSA
// hashes internally (SHA-512, SHAKE256) and names no separate digest.
bool strong_signature_hash(gnutls_sign_algorithm_t algorithm) {
  // These two must be let through first, because the digest lookup below has no separate hash to
  // judge them by.
  if (algorithm == GNUTLS_SIGN_EDDSA_ED25519 || algorithm == GNUTLS_SIGN_EDDSA_ED448) return true;
  const gnutls_digest_algorithm_t hash = gnutls_sign_get_hash_algorithm(algorithm);
  if (hash == GNUTLS_DIG_MD5 || hash == GNUTLS_DIG_SHA1) return false;
  // The length is in bytes: SHA-256 gives 32 and passes, SHA-224 gives 28 and fails. An algorithm
  // whose digest GnuTLS cannot name is refused too.
  return hash != GNUTLS_DIG_UNKNOWN && gnutls_hash_get_len(hash) >= 32;
}

// Owns a buffer that GnuTLS allocated and frees it at the end of the scope, also on early returns.
// The span from bytes() is valid only while the Datum lives.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::span<const std::uint8_t> bytes() const { return {d.data, d.size}; }
};

// Ties a GnuTLS certificate handle to a scope, so that every refusal path in verification releases
// it.
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  Crt() { gnutls_x509_crt_init(&crt); }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
};

struct Pubkey {
  gnutls_pubkey_t key = nullptr;
  Pubkey() { gnutls_pubkey_init(&key); }
  ~Pubkey() { gnutls_pubkey_deinit(key); }
};

// Encodes the extension value: a SEQUENCE of key and signature. With a 36-byte key and a 64-byte
// signature the OCTET STRING form has a body of 2 + 36 + 2 + 64 = 104 bytes.
std::vector<std::uint8_t> signed_key_der(std::span<const std::uint8_t> public_key_proto,
                                         std::span<const std::uint8_t> signature,
                                         bool bit_strings) {
  std::vector<std::uint8_t> body;
  if (bit_strings) {
    // The content of a BIT STRING starts with the count of unused bits in its last byte, here
    // zero, before the data itself.
    std::vector<std::uint8_t> a{0x00}, b{0x00};
    a.insert(a.end(), public_key_proto.begin(), public_key_proto.end());
    b.insert(b.end(), signature.begin(), signature.end());
    der::append(body, kTagBitString, a);
    der::append(body, kTagBitString, b);
  } else {
    der::append(body, kTagOctetString, public_key_proto);
    der::append(body, kTagOctetString, signature);
  }
  std::vector<std::uint8_t> out;
  der::append(out, kTagSequence, body);
  return out;
}

// The SubjectPublicKeyInfo exactly as written in the certificate's TBS part.
std::optional<std::span<const std::uint8_t>> spki_of(std::span<const std::uint8_t> cert_der,
                                                     std::span<const std::uint8_t>* tbs_out) {
  // der::read moves the span it is given past the element it returns. An empty cert_der afterwards
  // therefore means nothing follows the certificate; the span is a copy, so the caller's is
  // unchanged.
  auto outer = der::read(cert_der);
  if (!outer || outer->tag != kTagSequence || !cert_der.empty()) return std::nullopt;
  auto rest = outer->content;
  auto tbs = der::read(rest);
  if (!tbs || tbs->tag != kTagSequence) return std::nullopt;
  // The self-signature covers the TBS part with its tag and length, hence the whole element and
  // not just its content.
  if (tbs_out) *tbs_out = tbs->whole;
  auto fields = tbs->content;
  auto first = der::read(fields);
  if (!first) return std::nullopt;
  // version [0] is optional; then serial, signature algorithm, issuer, validity, subject.
  int skip = first->tag == 0xa0 ? 5 : 4;
  // The first read already consumed either the version or the serial. With a version five fields
  // remain before the key, serial to subject; without one the serial is gone and four remain.
  for (int i = 0; i < skip; ++i) {
    if (!der::read(fields)) return std::nullopt;
  }
  auto spki = der::read(fields);
  if (!spki || spki->tag != kTagSequence) return std::nullopt;
  // The result points into the caller's certificate bytes and must not outlive them.
  return spki->whole;
}

// Critical extensions that do not cause a refusal. The libp2p extension is matched before this is
// asked, so it is not listed.
bool understood_critical(std::string_view oid) {
  return oid == "2.5.29.19" /* basicConstraints */ || oid == "2.5.29.15" /* keyUsage */;
}

}  // namespace

// Runs when the last shared owner lets go, and also when generation gives up early; the null tests
// cover a certificate handle that was not created yet.
Libp2pCertificate::Impl::~Impl() {
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
}

// The order of steps matters: the host signature needs the finished TLS public key, and the
// self-signature must come after every field and extension it covers. On failure the error names
// the step and carries GnuTLS's message, and the shared Impl releases the handles.
std::expected<Libp2pCertificate, QuicError> Libp2pCertificate::generate(
    const platform::crypto::Ed25519SigningKey& host, CertificateVariant variant) {
  auto impl = std::make_shared<Impl>();
  int rc = gnutls_x509_privkey_init(&impl->key);
  if (rc < 0) return std::unexpected(tls_error(texts::kStepKey, rc));
  rc = gnutls_x509_privkey_generate(impl->key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return std::unexpected(tls_error(texts::kStepKey, rc));
  rc = gnutls_x509_crt_init(&impl->crt);
  if (rc < 0) return std::unexpected(tls_error(texts::kStepCertificate, rc));
  gnutls_x509_crt_t crt = impl->crt;

  auto serial = platform::codec::random_array<20>();
  // Clearing the top bit keeps the DER integer positive, and setting the lowest bit keeps the
  // first byte from being zero, so the serial stays 20 bytes long. A first byte of 0x80 becomes
  // 0x01, 0xff becomes 0x7f.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);
  const bool expired = variant == CertificateVariant::Expired;
  // The chain stops at the first failing call and leaves its code in rc for the error. Extensions
  // require version 3.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, unix_time(1975, 1, 1))) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(
           crt, expired ? unix_time(2000, 1, 1) : unix_time(4096, 1, 1))) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, impl->key)) < 0) {
    return std::unexpected(tls_error(texts::kStepFields, rc));
  }

  Pubkey pub;
  if ((rc = gnutls_pubkey_import_x509(pub.key, crt, 0)) < 0) {
    return std::unexpected(tls_error(texts::kStepPublicKey, rc));
  }
  // The DER form of the public key is what the host key signs; the verifier takes the same bytes
  // out of the finished certificate.
  Datum spki;
  if ((rc = gnutls_pubkey_export2(pub.key, GNUTLS_X509_FMT_DER, &spki.d)) < 0) {
    return std::unexpected(tls_error(texts::kStepPublicKey, rc));
  }

  std::vector<std::uint8_t> message(kLibp2pSignaturePrefix.begin(), kLibp2pSignaturePrefix.end());
  message.insert(message.end(), spki.bytes().begin(), spki.bytes().end());
  // Flipping a bit before signing gives a well-formed signature over the wrong message, so only
  // the verifier's last check can catch it.
  if (variant == CertificateVariant::BadExtensionSignature) message.back() ^= 0x01;
  const auto signature = host.sign(message);

  std::vector<std::uint8_t> key_proto(kEd25519KeyPrefix.begin(), kEd25519KeyPrefix.end());
  key_proto.insert(key_proto.end(), host.public_key().begin(), host.public_key().end());

  if (variant != CertificateVariant::MissingExtension) {
    const auto ext =
        signed_key_der(key_proto, signature, variant == CertificateVariant::BitStringFields);
    rc = gnutls_x509_crt_set_extension_by_oid(crt, std::string(kLibp2pExtensionOid).c_str(),
                                              ext.data(), ext.size(),
                                              variant == CertificateVariant::NonCritical ? 0 : 1);
    if (rc < 0) return std::unexpected(tls_error(texts::kStepExtension, rc));
  }
  if (variant == CertificateVariant::UnknownCriticalExtension) {
    // A DER NULL, used as a harmless value: the unknown OID together with the critical flag is
    // what leads to refusal, as the libp2p extension is still present and correct.
    const std::uint8_t null_value[] = {0x05, 0x00};
    rc = gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.53594.1.99", null_value,
                                              sizeof null_value, 1);
    if (rc < 0) return std::unexpected(tls_error(texts::kStepExtension, rc));
  }
  // The certificate is passed as its own issuer, which makes it self-signed.
  if ((rc = gnutls_x509_crt_sign2(crt, crt, impl->key, GNUTLS_DIG_SHA256, 0)) < 0) {
    return std::unexpected(tls_error(texts::kStepSignature, rc));
  }
  Datum out;
  if ((rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out.d)) < 0) {
    return std::unexpected(tls_error(texts::kStepExport, rc));
  }
  impl->der.assign(out.bytes().begin(), out.bytes().end());
  return Libp2pCertificate(std::move(impl));
}

// A view into the shared Impl, valid as long as some copy of this certificate exists.
std::span<const std::uint8_t> Libp2pCertificate::der() const {
  return impl_->der;
}

// Checks run from the outside in, and the first that fails decides the refusal text. The host key
// is returned only after its signature has been checked against the TLS key of this very
// certificate.
std::expected<platform::crypto::Ed25519PublicKey, QuicError> verify_libp2p_certificate(
    std::span<const std::uint8_t> cert_der, std::chrono::system_clock::time_point now) {
  using R = std::expected<platform::crypto::Ed25519PublicKey, QuicError>;
  auto refuse = [](std::string_view why) {
    return R(std::unexpect, QuicError::make<QuicError::Kind::Tls>(std::string(why)));
  };
  Crt crt;
  // The GnuTLS struct has a non-const pointer, but import only reads through it.
  const gnutls_datum_t in{const_cast<unsigned char*>(cert_der.data()),
                          static_cast<unsigned>(cert_der.size())};
  if (gnutls_x509_crt_import(crt.crt, &in, GNUTLS_X509_FMT_DER) < 0) {
    return refuse(texts::kNotX509);
  }
  std::span<const std::uint8_t> tbs;
  const auto spki = spki_of(cert_der, &tbs);
  if (!spki) return refuse(texts::kNotX509);

  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::time_t not_before = gnutls_x509_crt_get_activation_time(crt.crt);
  const std::time_t not_after = gnutls_x509_crt_get_expiration_time(crt.crt);
  // GnuTLS reports an unreadable date as -1. Both ends of the window are inclusive.
  if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1) ||
      t < not_before || t > not_after) {
    return refuse(texts::kOutsideValidity);
  }

  Pubkey pub;
  if (gnutls_pubkey_import_x509(pub.key, crt.crt, 0) < 0) {
    return refuse(texts::kUnsupportedKey);
  }
  const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.crt);
  // sig_size goes in as the capacity and comes out as the actual length. 1024 bytes hold an RSA
  // signature of up to 8192 bits; a longer one makes the call fail and the certificate is refused.
  std::vector<std::uint8_t> sig(1024);
  std::size_t sig_size = sig.size();
  if (algorithm <= 0 || algorithm == GNUTLS_SIGN_UNKNOWN ||
      gnutls_x509_crt_get_signature(crt.crt, reinterpret_cast<char*>(sig.data()), &sig_size) < 0) {
    return refuse(texts::kBadSelfSignature);
  }
  // Done before the signature is verified, so that a weak hash is reported as such and not as an
  // invalid signature.
  if (!strong_signature_hash(static_cast<gnutls_sign_algorithm_t>(algorithm))) {
    return refuse(texts::kWeakHash);
  }
  const gnutls_datum_t tbs_datum{const_cast<unsigned char*>(tbs.data()),
                                 static_cast<unsigned>(tbs.size())};
  const gnutls_datum_t sig_datum{sig.data(), static_cast<unsigned>(sig_size)};
  if (gnutls_pubkey_verify_data2(pub.key, static_cast<gnutls_sign_algorithm_t>(algorithm), 0,
                                 &tbs_datum, &sig_datum) < 0) {
    return refuse(texts::kBadSelfSignature);
  }

  // Being optional, it tells a missing extension from one with an empty value, and lets the loop
  // notice a second one.
  std::optional<std::vector<std::uint8_t>> extension;
  for (unsigned index = 0;; ++index) {
    char oid[128];
    // Reset on every pass, since the call overwrites it with the length of the OID it found.
    std::size_t oid_size = sizeof oid;
    unsigned critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt.crt, index, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return refuse(texts::kExtensionsUnreadable);
    const std::string_view name(oid);
    // The critical flag is not consulted here, so a libp2p extension is accepted whether marked
    // critical or not.
    if (name == kLibp2pExtensionOid) {
      if (extension) return refuse(texts::kExtensionTwice);
      Datum value;
      if (gnutls_x509_crt_get_extension_data2(crt.crt, index, &value.d) < 0) {
        return refuse(texts::kExtensionsUnreadable);
      }
      extension.emplace(value.bytes().begin(), value.bytes().end());
    } else if (critical && !understood_critical(name)) {
      return refuse(fmt::format(texts::kUnknownCritical, name));
    }
  }
  if (!extension) return refuse(texts::kNoExtension);

  std::span<const std::uint8_t> ext_in(*extension);
  auto seq = der::read(ext_in);
  // Bytes left after the SEQUENCE count as malformed, as do further fields after the signature
  // below.
  if (!seq || seq->tag != kTagSequence || !ext_in.empty()) {
    return refuse(texts::kExtensionMalformed);
  }
  auto fields = seq->content;
  auto key_field = der::read(fields);
  auto sig_field = key_field ? der::read(fields) : std::nullopt;
  if (!key_field || !sig_field || key_field->tag != kTagOctetString ||
      sig_field->tag != kTagOctetString || !fields.empty()) {
    return refuse(texts::kExtensionMalformed);
  }
  const auto key_proto = key_field->content;
  // The size is tested first, so the comparison has four bytes to read and exactly 32 remain for
  // the key.
  if (key_proto.size() != 36 ||
      !std::equal(kEd25519KeyPrefix.begin(), kEd25519KeyPrefix.end(), key_proto.begin())) {
    return refuse(texts::kNotEd25519);
  }
  auto verifying = platform::crypto::Ed25519VerifyingKey::from_bytes(key_proto.subspan(4));
  if (!verifying) return refuse(texts::kNotEd25519);

  // Must be built just as in generate. Using the key bytes of this certificate ties the two
  // together: the same extension placed in a certificate with another TLS key fails here.
  std::vector<std::uint8_t> message(kLibp2pSignaturePrefix.begin(), kLibp2pSignaturePrefix.end());
  message.insert(message.end(), spki->begin(), spki->end());
  if (!verifying->verify(message, sig_field->content)) {
    return refuse(texts::kExtensionSignature);
  }
  return verifying->bytes();
}

}  // namespace platform::quic
