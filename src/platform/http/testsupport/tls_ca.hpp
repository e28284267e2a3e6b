// Test helper: a throw-away certificate authority for real TLS on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace platform::http::testsupport {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

// A throw-away certificate authority for real TLS on loopback. Clients trust it through
// SSL_CERT_FILE, which the system trust store set-up reads, so no client needs a special
// setting. Stand-ins in other processes can load the same CA from its two PEM texts.
class TestCa {
 public:
  static TestCa create();
  static TestCa load(std::string ca_cert_pem, std::string ca_key_pem);
  // One CA per process, created on first use and already trusted.
  static const TestCa& shared();

  // Writes the CA certificate to a file and points SSL_CERT_FILE at it. Clients built after
  // this call trust the CA.
  void trust() const;

  // A server certificate for these names and addresses, signed by this CA.
  CertKey issue(const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses = {}) const;
  // The usual loopback server: "localhost", 127.0.0.1 and ::1.
  CertKey issue_localhost() const { return issue({"localhost"}, {"127.0.0.1", "::1"}); }

  // A TLS server context (TLS 1.2 or later) presenting the given certificate.
  static std::shared_ptr<boost::asio::ssl::context> server_context(const CertKey& cert);

  const std::string& ca_cert_pem() const { return cert_pem_; }
  const std::string& ca_key_pem() const { return key_pem_; }

 private:
  TestCa(std::string cert_pem, std::string key_pem)
      : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace platform::http::testsupport
