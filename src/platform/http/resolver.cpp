/*
 * Resolves host names through Asio's resolver, reducing its results to a list of distinct
 * addresses or a ResolveError. One shared instance serves all callers.
 */
#include "platform/http/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/texts.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;

class SystemResolver final : public Resolver {
 public:
  asio::awaitable<std::expected<AddressList, ResolveError>> resolve(std::string host) override {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ResolveError::make<ResolveError::Kind::Failed>(ec.message()));
    AddressList out;
    for (const auto& entry : results) {
      const auto addr = entry.endpoint().address();
      // Repeats are dropped with the order kept, so A, B, A becomes A, B and no address is tried
      // twice.
      bool seen = false;
      for (const auto& a : out) seen = seen || a == addr;
      if (!seen) out.push_back(addr);
    }
    // Turns an empty success into an error, so a returned list holds at least one address.
    if (out.empty())
      co_return std::unexpected(
          ResolveError::make<ResolveError::Kind::Failed>(texts::kNoAddresses));
    co_return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  // Created on first use; it has no members, so concurrent calls share no state.
  static const auto instance = std::make_shared<SystemResolver>();
  return instance;
}

}  // namespace platform::http
