// Absolute http and https URLs as the HTTP client needs them: parsing, origins and redirects.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/error.hpp"

namespace platform::http {

// An absolute http or https URL, split into what a request needs.
struct Url {
  bool tls = false;         // https
  std::string host;         // lower-case name or address text, IPv6 without brackets
  bool host_is_ip = false;  // an address literal: no SNI, no name resolution
  std::uint16_t port = 0;   // explicit or the scheme's default
  std::string target;       // origin-form request target: path (at least "/") and query

  std::string scheme() const { return tls ? "https" : "http"; }
  // The Host header value: the port only when it is not the scheme's default.
  std::string host_header() const;
  // scheme, host and port: requests to the same origin may share a connection.
  std::string origin() const;
  std::string text() const { return origin_prefix() + target; }

 private:
  std::string origin_prefix() const;
};

// Parses an absolute URL. Characters that are not allowed in a path or query (spaces, quotes,
// non-ASCII bytes, a lone "%") are percent-encoded first, as browsers and common clients do; a
// fragment is dropped. User information in the URL is refused: credentials go in headers.
std::expected<Url, HttpError> parse_url(std::string_view text);

// Whether the URL's host is this machine: "localhost" or a loopback address (127.0.0.0/8, ::1).
bool is_loopback_host(const Url& url);

// The absolute URL a Location header points to, relative to `base`.
std::expected<Url, HttpError> resolve_location(const Url& base, std::string_view location);

}  // namespace platform::http
