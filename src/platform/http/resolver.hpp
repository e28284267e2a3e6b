// Name resolution for the HTTP client: the system's resolver, or one of the caller's in its place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/format/to_string.hpp"

namespace platform::http {

using AddressList = std::vector<boost::asio::ip::address>;

// Why a name gave no address: the resolver's own text, which ends up inside the client's connect
// error.
struct ResolveError {
  std::string text;

  const std::string& to_string() const noexcept { return text; }
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// Turns a host name into addresses, in the order they should be tried. The client fills in
// the port. Implementations must be safe to call from many requests at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<std::expected<AddressList, ResolveError>> resolve(
      std::string host) = 0;
};

// The operating system's resolver (getaddrinfo, off the calling thread).
std::shared_ptr<Resolver> system_resolver();

}  // namespace platform::http
