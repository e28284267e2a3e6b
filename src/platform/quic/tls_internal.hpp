// GnuTLS handles behind a certificate; only the endpoint code sees them.
#pragma once

#include <gnutls/x509.h>

#include <cstdint>
#include <vector>

#include "platform/quic/libp2p_tls.hpp"

namespace platform::quic {

struct Libp2pCertificate::Impl {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  std::vector<std::uint8_t> der;
  ~Impl();
};

}  // namespace platform::quic
