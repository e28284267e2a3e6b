// GnuTLS handles behind a certificate and the session priorities; only platform/quic sees them.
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

// TLS 1.3 only, without middlebox compatibility, three AEADs, and no SHA-1 signature schemes in
// the ClientHello or the CertificateRequest.
inline constexpr const char* kTlsPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1";

}  // namespace platform::quic
