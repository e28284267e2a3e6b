#pragma once
// Test helpers for the relay code: keys, and a QUIC connection between two endpoints on
// loopback whose streams a test scripts by hand.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/quic/endpoint.hpp"

namespace corvane_transport::relay_test {

inline platform::crypto::Ed25519SigningKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return platform::crypto::Ed25519SigningKey::from_seed(seed);
}

// OpenSSL is set up before the shared run time starts, so its clean-up at exit comes after the
// run time's threads have ended and let go of their per-thread state.
inline const auto kCryptoFirst = key_of(0x01);

inline std::string peer_of(const platform::crypto::Ed25519SigningKey& k) {
  return corvane_identity::installation::peer_id_for(k.public_key());
}

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// A listening endpoint under `key` on 127.0.0.1.
inline platform::quic::Endpoint listener(const platform::crypto::Ed25519SigningKey& key) {
  auto cert = platform::quic::Libp2pCertificate::generate(key);
  auto ep = platform::quic::Endpoint::bind(
      platform::async::Runtime::shared().executor(),
      platform::quic::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), *cert, true,
      libp2p_backend::quic_settings());
  return std::move(*ep);
}

inline std::string quic_addr(const platform::quic::Endpoint& ep,
                             const platform::crypto::Ed25519SigningKey& key) {
  return "/ip4/127.0.0.1/udp/" + std::to_string(ep.local_endpoint().port()) + "/quic-v1/p2p/" +
         peer_of(key);
}

// Both ends of one connection.
struct QuicPair {
  platform::quic::Endpoint server_endpoint;
  platform::quic::Endpoint client_endpoint;
  platform::quic::Connection server;
  platform::quic::Connection client;
};

inline boost::asio::awaitable<QuicPair> quic_pair() {
  using platform::quic::Clock;
  auto server_ep = listener(key_of(0x51));
  auto cert = platform::quic::Libp2pCertificate::generate(key_of(0x52));
  auto client_ep = platform::quic::Endpoint::bind(
      platform::async::Runtime::shared().executor(),
      platform::quic::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), *cert, false,
      libp2p_backend::quic_settings());
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  auto client = co_await client_ep->connect(server_ep.local_endpoint(), deadline);
  auto incoming = co_await server_ep.next_incoming(deadline);
  auto server = co_await incoming->handshake(deadline);
  co_return QuicPair{std::move(server_ep), std::move(*client_ep), std::move(*server),
                     std::move(*client)};
}

}  // namespace corvane_transport::relay_test
