// The GnuTLS side of a connection: credentials, the session's priorities and ALPN, and the
// check of the peer's libp2p certificate during the handshake.
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "platform/quic/endpoint_state.hpp"
#include "platform/quic/texts.hpp"
#include "platform/quic/tls_internal.hpp"

namespace platform::quic {

namespace {

// Expects a GnuTLS error code, because gnutls_strerror turns it into the second half of the
// message.
QuicError setup_error(int rc) {
  return QuicError::make<QuicError::Kind::Tls>(
      fmt::format(texts::kTlsStep, texts::kTlsSetup, gnutls_strerror(rc)));
}

// GnuTLS calls this during the handshake, and a nonzero result aborts it. The callback can return
// only an int, so the reason is left in cs.tls_refusal and the verified key in cs.peer_key.
int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& cs = state_of(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // The list is null when the peer sent no certificate. A chain of two is refused as well, since
  // only certs[0] is examined below.
  if (!certs || count != 1) {
    cs.tls_refusal = texts::kOneCertificate;
    return -1;
  }
  // The span only views bytes that belong to the session; nothing is copied here.
  auto key = verify_libp2p_certificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!key) {
    cs.tls_refusal = key.error().detail();
    return -1;
  }
  cs.peer_key = *key;
  return 0;
}

// GnuTLS accepts a ClientHello without any ALPN even when ALPN is mandatory; refuse it here.
int require_alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned,
                      const gnutls_datum_t*) {
  // A negative result from the hook ends the handshake.
  return alpn_is_libp2p(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// The ngtcp2 crypto callbacks hold only the session's ref and reach the connection through this.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return state_of(ref->user_data).conn;
}

}  // namespace

// False when nothing was negotiated. Sizes are compared first, so memcmp stays in bounds and a
// mere prefix does not match.
bool alpn_is_libp2p(gnutls_session_t session) {
  gnutls_datum_t p{};
  return gnutls_alpn_get_selected_protocol(session, &p) == 0 && p.size == kLibp2pAlpn.size() &&
         std::memcmp(p.data, kLibp2pAlpn.data(), p.size) == 0;
}

// On success the caller owns the credentials and must free them.
std::expected<gnutls_certificate_credentials_t, QuicError> make_credentials(
    const Libp2pCertificate& cert) {
  gnutls_certificate_credentials_t cred = nullptr;
  int rc = gnutls_certificate_allocate_credentials(&cred);
  if (rc < 0) return std::unexpected(QuicError::make<QuicError::Kind::Tls>(gnutls_strerror(rc)));
  gnutls_x509_crt_t crt = cert.impl()->crt;
  rc = gnutls_certificate_set_x509_key(cred, &crt, 1, cert.impl()->key);
  if (rc < 0) {
    // Already allocated by now, so this failure path has to release them.
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(QuicError::make<QuicError::Kind::Tls>(gnutls_strerror(rc)));
  }
  // setup_tls gives the same credentials to both roles, so clients and servers check their peer
  // with this one function.
  gnutls_certificate_set_verify_function(cred, verify_peer_certificate);
  return cred;
}

std::expected<void, QuicError> setup_tls(EndpointImpl& ep, ConnState& cs) {
  // QUIC does not use the TLS EndOfEarlyData message, hence the flag.
  int rc = gnutls_init(&cs.tls,
                       (cs.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return std::unexpected(setup_error(rc));
  rc = cs.server ? ngtcp2_crypto_gnutls_configure_server_session(cs.tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(cs.tls);
  // The ngtcp2 helper's result is not a GnuTLS code, so a generic one stands in for the message.
  if (rc != 0) return std::unexpected(setup_error(GNUTLS_E_INTERNAL_ERROR));
  if ((rc = gnutls_priority_set_direct(cs.tls, kTlsPriority, nullptr)) < 0) {
    return std::unexpected(setup_error(rc));
  }
  // GnuTLS keeps only the pointer, so ep.cred must outlive every session set up with it.
  if ((rc = gnutls_credentials_set(cs.tls, GNUTLS_CRD_CERTIFICATE, ep.cred)) < 0) {
    return std::unexpected(setup_error(rc));
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pAlpn.data())),
                      static_cast<unsigned>(kLibp2pAlpn.size())};
  if ((rc = gnutls_alpn_set_protocols(cs.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
    return std::unexpected(setup_error(rc));
  }
  if (cs.server) {
    // A TLS server gets a client certificate only if it asks; REQUIRE makes the handshake fail
    // when none comes.
    gnutls_certificate_server_set_request(cs.tls, GNUTLS_CERT_REQUIRE);
    // POST runs the hook after the ClientHello is processed, when the ALPN choice can be read.
    gnutls_handshake_set_hook_function(cs.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       require_alpn_hook);
  }
  // The session stores the address of cs.ref, and cs.ref that of cs, so cs must stay in place
  // while the session is in use. verify_peer_certificate and get_conn both follow these pointers,
  // so they must be set before the handshake starts.
  cs.ref.get_conn = get_conn;
  cs.ref.user_data = &cs;
  gnutls_session_set_ptr(cs.tls, &cs.ref);
  ngtcp2_conn_set_tls_native_handle(cs.conn, cs.tls);
  return {};
}

}  // namespace platform::quic
