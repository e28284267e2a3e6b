/*
 * Maps each error kind to its fixed text through a switch, with a fallback text for values outside
 * the enumeration.
 */
#include "platform/http/error.hpp"

#include "platform/http/texts.hpp"

namespace platform::http {

std::string_view to_string(ErrorKind kind) {
  // There is no default label, so compilers can warn when a new kind lacks a case; the return
  // after the switch serves only values cast from elsewhere.
  switch (kind) {
    case ErrorKind::InvalidUrl:
      return texts::kKindInvalidUrl;
    case ErrorKind::InvalidHeader:
      return texts::kKindInvalidHeader;
    case ErrorKind::Resolve:
      return texts::kKindResolve;
    case ErrorKind::Connect:
      return texts::kKindConnect;
    case ErrorKind::Tls:
      return texts::kKindTls;
    case ErrorKind::Timeout:
      return texts::kKindTimeout;
    case ErrorKind::Io:
      return texts::kKindIo;
    case ErrorKind::Protocol:
      return texts::kKindProtocol;
    case ErrorKind::TooManyRedirects:
      return texts::kKindTooManyRedirects;
    case ErrorKind::BodyTooLarge:
      return texts::kKindBodyTooLarge;
    case ErrorKind::Closed:
      return texts::kKindClosed;
  }
  return texts::kKindUnknown;
}

}  // namespace platform::http
