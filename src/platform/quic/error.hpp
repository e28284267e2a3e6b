// The error of QUIC endpoints, connections and streams: a kind the caller branches on and the
// display text that says what happened.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>

#include "platform/format/to_string.hpp"

namespace platform::quic {

class QuicError {
 public:
  enum class Kind : std::uint8_t {
    TimedOut,           // a deadline given by the caller passed
    Closed,             // the connection or endpoint is gone (closed by either side, idle, reset)
    Tls,                // the TLS handshake or the peer's certificate was refused
    Io,                 // socket-level failure
    Limit,              // a bounded resource is exhausted (streams, pending connections)
    Protocol,           // the QUIC library reported an error
    HandshakeTimedOut,  // the peer never completed the handshake within the handshake time-out
  };

  static QuicError timed_out();
  static QuicError handshake_timed_out();
  static QuicError closed(std::string detail);
  static QuicError tls(std::string detail);
  static QuicError io(std::string detail);
  static QuicError limit(std::string detail);
  static QuicError protocol(std::string detail);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  std::string to_string() const { return detail_; }
  friend bool operator==(const QuicError&, const QuicError&) = default;

 private:
  QuicError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

using QuicErrorKind = QuicError::Kind;

}  // namespace platform::quic
