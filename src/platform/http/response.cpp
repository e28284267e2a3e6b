// Reading a response's body from the caller's side: in place on the exchange's strand, or hopped
// over there and back.
#include <boost/asio/this_coro.hpp>
#include <exception>

#include "platform/async/run_on.hpp"
#include "platform/http/client.hpp"
#include "platform/http/exchange.hpp"

namespace platform::http {

namespace asio = boost::asio;

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

// The last holder of an exchange closes its connection; the deadline timer holds no reference.
Response::~Response() = default;

namespace {

// Runs `read` on the exchange's serial executor: in place when the caller already runs there (a
// task reading the response it sent), otherwise hopped over and back.
template <class F>
auto on_exchange(const std::shared_ptr<detail::Exchange>& ex, F read) -> decltype(read()) {
  try {
    const auto here = co_await asio::this_coro::executor;
    if (here == ex->strand()) co_return co_await read();
    co_return co_await platform::async::run_on(ex->strand(), read());
  } catch (const std::exception& e) {
    co_return std::unexpected(HttpError::make<ErrorKind::Io>(e.what()));
  }
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>>
Response::chunk() {
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>;
  if (!exchange_) co_return Result{std::nullopt};
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  auto read = [ex = exchange_]() { return ex->read_chunk(); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

asio::awaitable<std::expected<std::size_t, HttpError>> Response::read_some(
    std::span<std::uint8_t> into) {
  if (!exchange_) co_return std::size_t{0};
  auto read = [ex = exchange_, into]() { return ex->read_some(into); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, HttpError>> Response::bytes(
    std::size_t limit) {
  if (!exchange_) co_return std::vector<std::uint8_t>{};
  auto read = [ex = exchange_, limit]() { return ex->read_all<std::vector<std::uint8_t>>(limit); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

asio::awaitable<std::expected<std::string, HttpError>> Response::text(std::size_t limit) {
  if (!exchange_) co_return std::string{};
  auto read = [ex = exchange_, limit]() { return ex->read_all<std::string>(limit); };
  co_return co_await on_exchange(exchange_, std::move(read));
}

}  // namespace platform::http
