/*
 * Makes a throwaway certificate authority for tests and signs server certificates with it. Keys
 * and certificates are kept as PEM text and parsed into OpenSSL objects only while something is
 * signed. The usual path is to get the shared authority, which also makes this process trust it
 * through an environment variable, then issue a certificate for the names and addresses the test
 * server uses, and build a server context from the result. A failed step that is checked throws.
 */
#include "platform/http/testsupport/tls_ca.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace platform::http::testsupport {

namespace {

// Test helpers may throw: a broken OpenSSL set-up should stop the test loudly.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test CA: {} failed", what));
}

// Deleters that let unique_ptr own OpenSSL's objects, so they are released also when check throws
// halfway.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The BIO owns these bytes and they have no ending NUL, so they are copied by length before the
  // caller frees it.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher and no passphrase write the key unencrypted, which lets read_key load it without
  // a prompt.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bio_text(bio.get());
}

Pkey read_key(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL where to take derived values from: "hash" uses the subject's public
  // key, "keyid" the issuer's key identifier. The certificate's key must therefore be set before
  // this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Fills in what the authority and server certificates share. The result has no issuer, extensions
// or signature yet; the caller adds them in that order, as the signature covers the rest.
Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
  Cert cert(X509_new());
  check(cert != nullptr, "new certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial a positive number within 16 bytes once encoded.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a clock slightly behind does not reject it, and for 30 days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

TestCa TestCa::create() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Cert cert = new_cert(key.get(), "Corvane Test CA");
  // Subject and issuer are the same, and it is signed below with its own key, which makes it a
  // self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates point back to this identifier through "keyid", so it has to be present
  // here.
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, or 0 on failure, hence the test for more than 0 rather
  // than for 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  return TestCa(cert_pem(cert.get()), key_pem(key.get()));
}

TestCa TestCa::load(std::string ca_cert_pem, std::string ca_key_pem) {
  // Parsed only to throw on unreadable text now rather than at the first issue; the objects are
  // dropped and the text is kept.
  read_cert(ca_cert_pem);
  read_key(ca_key_pem);
  return TestCa(std::move(ca_cert_pem), std::move(ca_key_pem));
}

const TestCa& TestCa::shared() {
  // A function-local static is set up once even when several threads arrive together, so the
  // process has one shared authority and trust() runs for it before anyone gets the reference.
  static const TestCa ca = [] {
    auto created = create();
    created.trust();
    return created;
  }();
  return ca;
}

void TestCa::trust() const {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id in the name keeps test programs running at once from overwriting each other's
  // file.
  const auto path = dir / fmt::format("corvane-test-ca-{}.pem", ::getpid());
  {
    // The inner block closes the file, flushing it, before the variable points at it. OpenSSL
    // looks at SSL_CERT_FILE when default verify paths are loaded, so a client context that loaded
    // them earlier does not see this authority.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << cert_pem_;
    check(static_cast<bool>(out), "write CA file");
  }
  ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  // The file goes when the process that wrote it ends (not a forked child that exits).
  struct RemoveAtExit {
    std::filesystem::path path;
    pid_t owner;
    ~RemoveAtExit() {
      if (::getpid() != owner) return;
      // The error_code form keeps a failed removal from throwing out of a destructor at exit.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  // Set up on the first call only; later calls in this process write the same path, so one cleanup
  // is enough.
  static const RemoveAtExit cleanup{path, ::getpid()};
}

CertKey TestCa::issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) const {
  Pkey ca_key = read_key(key_pem_);
  Cert ca_cert = read_cert(cert_pem_);
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Cert cert = new_cert(key.get(), dns_names.empty() ? "server" : dns_names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  // Signed with the authority's key, not the new one, and last, because a later change would
  // invalidate the signature.
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");
  return CertKey{cert_pem(cert.get()), key_pem(key.get())};
}

std::shared_ptr<boost::asio::ssl::context> TestCa::server_context(const CertKey& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  // The certificate goes in before its key, so OpenSSL can check that the two match when the key
  // is loaded; Asio throws if either is refused.
  ctx->use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx->use_private_key(boost::asio::buffer(cert.key_pem), ssl::context::pem);
  return ctx;
}

}  // namespace platform::http::testsupport
