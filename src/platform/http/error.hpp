// The HTTP layer's error: a kind callers branch on and a message for people.
#pragma once

#include <string>
#include <string_view>

#include "platform/format/to_string.hpp"

namespace platform::http {

// What went wrong with one exchange. Callers branch on the kind (a time-out is told apart from
// every other failure); the message is for people and never holds a header value or a body.
enum class ErrorKind {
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

std::string_view to_string(ErrorKind kind);

class HttpError {
 public:
  HttpError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  bool is_timeout() const { return kind_ == ErrorKind::Timeout; }
  // Failures before a connection was established (name, TCP or TLS).
  bool is_connect() const {
    return kind_ == ErrorKind::Resolve || kind_ == ErrorKind::Connect || kind_ == ErrorKind::Tls;
  }
  // The peer's reply could not be understood.
  bool is_decode() const { return kind_ == ErrorKind::Protocol; }

  // The display text: the message alone (it already names what failed).
  std::string to_string() const { return message_; }

 private:
  ErrorKind kind_;
  std::string message_;
};

}  // namespace platform::http
