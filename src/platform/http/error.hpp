// The HTTP layer's error: a kind callers branch on and a message for people.
#pragma once

#include <cstdint>

#include "platform/error/error.hpp"
#include "platform/http/texts.hpp"

namespace platform::http {

// What went wrong with one exchange. Callers branch on the kind (a time-out is told apart from
// every other failure); the message is for people and never holds a header value or a body.
enum class ErrorKind : std::uint8_t {
  InvalidUrl,        // the URL does not parse, has no host or an unsupported scheme
  InvalidHeader,     // a header name or value that cannot be sent
  Resolve,           // the name resolver found no address
  Connect,           // no address accepted the connection
  Tls,               // TLS set-up or handshake failed (certificate, host name, protocol)
  Timeout,           // the total time-out of the request ran out
  Io,                // the connection failed while the request or the response was under way
  Protocol,          // the peer sent something that is not valid HTTP/1.1
  TooManyRedirects,  // the redirect bound was reached
  BodyTooLarge,      // a body passed the limit the caller set
  Closed,            // the server or stream was shut down
};

// The display text is the message alone: it already names what failed, in the words of the
// step that failed.
struct HttpErrorSpec {
  using Kind = ErrorKind;
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::InvalidUrl, texts::kMessage},
      {Kind::InvalidHeader, texts::kMessage},
      {Kind::Resolve, texts::kMessage},
      {Kind::Connect, texts::kMessage},
      {Kind::Tls, texts::kMessage},
      {Kind::Timeout, texts::kMessage},
      {Kind::Io, texts::kMessage},
      {Kind::Protocol, texts::kMessage},
      {Kind::TooManyRedirects, texts::kMessage},
      {Kind::BodyTooLarge, texts::kMessage},
      {Kind::Closed, texts::kMessage},
  };
};
using HttpError = platform::error::Error<HttpErrorSpec>;

// Failures before a connection was established (name, TCP or TLS).
constexpr bool connect_failure(ErrorKind kind) {
  return kind == ErrorKind::Resolve || kind == ErrorKind::Connect || kind == ErrorKind::Tls;
}

}  // namespace platform::http
