// The verify-drafts transport view: one JSON record per peer frame over a peer session, the
// wire that hands out a frame already read, direct dials to a verifier and peer keys.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_identity/installation.hpp"
#include "corvane_node/verifydrafts/texts.hpp"
#include "corvane_transport/error.hpp"
#include "corvane_transport/libp2p_backend.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/error/error.hpp"

namespace corvane_node::verifydrafts {

using boost::asio::awaitable;
using corvane_transport::error::TransportError;
using corvane_transport::libp2p_backend::Libp2pSession;
using Duration = std::chrono::nanoseconds;

// How a wire operation failed: callers tell a time-out from every other failure.
struct WireErrorSpec {
  enum class Kind : std::uint8_t { Timeout, Closed, Transport };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Timeout, texts::kWireTimeout},
      {Kind::Closed, texts::kWireClosed},
      {Kind::Transport, texts::kWireTransport},  // the transport's display text, the detail
  };
  static constexpr Kind detail_kinds[] = {Kind::Transport};
};
using WireError = platform::error::Error<WireErrorSpec>;

WireError wire_error_of(TransportError error);

// What the client and the verifier server need of a wire: one JSON value out, one in.
template <typename W>
concept VerifyDraftsWire = requires(W& w, const boost::json::value& v, Duration t) {
  { w.send_json(v, t) } -> std::same_as<awaitable<std::expected<void, WireError>>>;
  { w.recv_json(t) } -> std::same_as<awaitable<std::expected<boost::json::value, WireError>>>;
};

// The wire over one peer session; dropping it closes the session gracefully in the background.
class QuicVerifyWire {
 public:
  static QuicVerifyWire over_session(Libp2pSession session);

  // A moved-from wire holds no session, so only the last owner closes it.
  QuicVerifyWire(QuicVerifyWire&& other) noexcept;
  QuicVerifyWire& operator=(QuicVerifyWire&& other) noexcept;
  ~QuicVerifyWire();

  const std::string& remote_peer_id() const { return remote_peer_id_; }
  // Whether the transport proved the remote peer id (direct and inbound sessions).
  bool authenticated() const;

  awaitable<std::expected<void, WireError>> send_json(const boost::json::value& value,
                                                      Duration timeout);
  awaitable<std::expected<boost::json::value, WireError>> recv_json(Duration timeout);

 private:
  QuicVerifyWire(Libp2pSession session, std::string remote)
      : session_(std::move(session)), remote_peer_id_(std::move(remote)) {}
  Libp2pSession& session();
  void release();

  std::optional<Libp2pSession> session_;
  std::string remote_peer_id_;
};

// Hands out one value read before the wire was passed on, then reads from the inner wire.
template <VerifyDraftsWire Inner>
class PrefacedWire {
 public:
  PrefacedWire(Inner inner, boost::json::value preface)
      : inner_(std::move(inner)), preface_(std::move(preface)) {}

  Inner& inner() { return inner_; }

  awaitable<std::expected<void, WireError>> send_json(const boost::json::value& value,
                                                      Duration timeout) {
    return inner_.send_json(value, timeout);
  }
  awaitable<std::expected<boost::json::value, WireError>> recv_json(Duration timeout) {
    if (preface_) {
      auto v = std::move(*preface_);
      preface_.reset();
      co_return v;
    }
    co_return co_await inner_.recv_json(timeout);
  }

 private:
  Inner inner_;
  std::optional<boost::json::value> preface_;
};

// A direct QUIC session to the verifier at `address`, which must prove it holds `server_key`.
// Every call has a QUIC endpoint of its own.
awaitable<std::expected<QuicVerifyWire, TransportError>> dial_quic(
    const corvane_identity::installation::InstallationIdentity& identity,
    std::string_view address, const platform::crypto::Ed25519PublicKey& server_key,
    Duration timeout);

// Why a peer id text names no Ed25519 key; a lower decoder's words ride along as detail.
struct PeerKeyErrorSpec {
  enum class Kind : std::uint8_t { NotBase58, NotEd25519, BadKey, NoRoundTrip };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::NotBase58, texts::kPeerIdNotBase58},
      {Kind::NotEd25519, texts::kPeerIdNotEd25519},
      {Kind::BadKey, texts::kPeerIdBadKey},
      {Kind::NoRoundTrip,
       texts::kPeerIdNoRoundTrip},  // a sound key whose peer id is spelt otherwise
  };
  static constexpr Kind detail_kinds[] = {Kind::NotBase58, Kind::BadKey};
};
using PeerKeyError = platform::error::Error<PeerKeyErrorSpec>;

// The Ed25519 key behind a peer id text; only the canonical spelling is accepted.
std::expected<platform::crypto::Ed25519VerifyingKey, PeerKeyError> verifying_key_from_peer_id(
    std::string_view peer_id);

// Wall clock in Unix milliseconds; 0 before the epoch.
std::uint64_t unix_ms_now();
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);

}  // namespace corvane_node::verifydrafts
