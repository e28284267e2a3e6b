#include "platform/http/error.hpp"

namespace platform::http {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidUrl:
      return "invalid url";
    case ErrorKind::InvalidHeader:
      return "invalid header";
    case ErrorKind::Resolve:
      return "resolve";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::TooManyRedirects:
      return "too many redirects";
    case ErrorKind::BodyTooLarge:
      return "body too large";
    case ErrorKind::Closed:
      return "closed";
  }
  return "unknown";
}

}  // namespace platform::http
