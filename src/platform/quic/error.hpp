// The QUIC layer's error: a kind callers branch on and a detail text.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace platform::quic {

enum class QuicErrorKind {
  TimedOut,  // a deadline given by the caller passed
  Closed,    // the connection or endpoint is gone (closed by either side, idle, reset)
  Tls,       // the TLS handshake or the peer's certificate was refused
  Io,        // socket-level failure
  Limit,     // a bounded resource is exhausted (streams, pending connections)
  Protocol,  // the QUIC library reported an error
};

struct QuicError {
  QuicErrorKind kind;
  std::string detail;

  const std::string& to_string() const { return detail; }
};

inline QuicError quic_error(QuicErrorKind kind, std::string detail) {
  return QuicError{kind, std::move(detail)};
}

}  // namespace platform::quic

template <>
struct fmt::formatter<platform::quic::QuicError> : fmt::formatter<std::string_view> {
  auto format(const platform::quic::QuicError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.detail, ctx);
  }
};
