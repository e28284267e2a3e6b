// Name resolution for the HTTP client: the system's resolver, or one of the caller's in its place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform::http {

using AddressList = std::vector<boost::asio::ip::address>;

// Turns a host name into addresses, in the order they should be tried. The client fills in
// the port. Implementations must be safe to call from many requests at once; the error text
// ends up inside the client's connect error.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<std::expected<AddressList, std::string>> resolve(
      std::string host) = 0;
};

// The operating system's resolver (getaddrinfo, off the calling thread).
std::shared_ptr<Resolver> system_resolver();

}  // namespace platform::http
