// Name resolution for the HTTP client: the system's resolver, or one of the caller's in its place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/texts.hpp"

namespace platform::http {

using AddressList = std::vector<boost::asio::ip::address>;

// Why a name gave no address: the resolver's own text, which ends up inside the client's connect
// error.
struct ResolveErrorSpec {
  enum class Kind : std::uint8_t { Failed };
  static constexpr platform::error::Text<Kind> table[] = {{Kind::Failed, texts::kMessage}};
};
using ResolveError = platform::error::Error<ResolveErrorSpec>;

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
