// The error of QUIC endpoints, connections and streams: a kind the caller branches on and the
// display text that says what happened.
#pragma once

#include <cstdint>

#include "platform/error/error.hpp"
#include "platform/quic/texts.hpp"

namespace platform::quic {

// The detail is the display text itself, for every kind: callers put it into their own errors.
struct QuicErrorSpec {
  enum class Kind : std::uint8_t {
    TimedOut,           // a deadline given by the caller passed
    Closed,             // the connection or endpoint is gone (closed by either side, idle, reset)
    Tls,                // the TLS handshake or the peer's certificate was refused
    Io,                 // socket-level failure
    Limit,              // a bounded resource is exhausted (streams, pending connections)
    Protocol,           // the QUIC library reported an error
    HandshakeTimedOut,  // the peer never completed the handshake within the handshake time-out
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::TimedOut, texts::kDetail},
      {Kind::Closed, texts::kDetail},
      {Kind::Tls, texts::kDetail},
      {Kind::Io, texts::kDetail},
      {Kind::Limit, texts::kDetail},
      {Kind::Protocol, texts::kDetail},
      {Kind::HandshakeTimedOut, texts::kDetail},
  };
  static constexpr Kind detail_kinds[] = {
      Kind::TimedOut, Kind::Closed,           Kind::Tls, Kind::Io, Kind::Limit,
      Kind::Protocol, Kind::HandshakeTimedOut};
};
using QuicError = platform::error::Error<QuicErrorSpec>;

using QuicErrorKind = QuicError::Kind;

}  // namespace platform::quic
