// The HTTP/1.1 client every outgoing request goes through: plain and TLS connections, a pool of
// kept-alive connections per origin, redirects, total and progress time-outs, and bodies read
// whole or in pieces. Sensitive header values never appear in describe() or across origins.
//
//   auto client = platform::http::Client::builder().timeout(std::chrono::seconds(30)).build();
//   if (!client) return std::unexpected(client.error());
//   auto response = co_await client->send(
//       platform::http::Request::post(url).bearer(token).json(body));
//   if (!response) co_return std::unexpected(response.error());
//   auto text = co_await response->text();  // then response->status(), ->header("etag")
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/error.hpp"
#include "platform/http/header.hpp"
#include "platform/http/resolver.hpp"

namespace platform::http {

// One outgoing request. The body is sent as given; `json` writes compact JSON.
struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Replaces the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Once the head has arrived, each piece of the body moves the deadline to this far ahead, so
  // a long body that keeps arriving is never cut off while a stalled one still is.
  std::optional<std::chrono::milliseconds> progress_timeout = std::nullopt;

  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}, {}}; }
  static Request post(std::string url) { return Request{"POST", std::move(url), {}, {}, {}}; }

  Request& header(std::string name, std::string value);
  Request& sensitive_header(std::string name, std::string value);
  // "Authorization: Bearer <token>", marked sensitive.
  Request& bearer(std::string_view token);
  Request& json(const boost::json::value& body);
  Request& text(std::string body, std::string content_type = "text/plain; charset=utf-8");
  Request& with_timeout(std::chrono::milliseconds t) {
    timeout = t;
    return *this;
  }
  Request& with_progress_timeout(std::chrono::milliseconds t) {
    progress_timeout = t;
    return *this;
  }
};

// Method and URL plus the headers, sensitive values shown as "<redacted>"; safe for logs.
std::string describe(const Request& request);

inline constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;

namespace detail {
class Exchange;
}

// A response whose head has arrived. The body is read from it afterwards, either whole or as a
// stream of chunks; the client's total time-out keeps running until the end of the body.
// Dropping a response before its body ended closes the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The URL that answered, after any redirects.
  const std::string& url() const { return url_; }

  // The next piece of the body as it arrives; std::nullopt at its end.
  boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, HttpError>>
  chunk();
  // The next bytes of the body into `into` (not empty) as soon as any arrive, as many as are
  // already here; 0 at its end. For large bodies: no allocation, no copy past the socket's.
  boost::asio::awaitable<std::expected<std::size_t, HttpError>> read_some(
      std::span<std::uint8_t> into);
  // The rest of the body; BodyTooLarge once more than `limit` bytes arrive.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, HttpError>> bytes(
      std::size_t limit = kDefaultBodyLimit);
  // The same bytes in a string, unchanged (no character set decoding).
  boost::asio::awaitable<std::expected<std::string, HttpError>> text(
      std::size_t limit = kDefaultBodyLimit);

 private:
  friend class detail::Exchange;
  Response() = default;

  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;
  std::string url_;
  std::shared_ptr<detail::Exchange> exchange_;
};

class Client;

class ClientBuilder {
 public:
  // Total time-out of each request, from the start of connecting to the end of the body.
  // Without one a request may wait forever.
  ClientBuilder& timeout(std::chrono::milliseconds t) {
    timeout_ = t;
    return *this;
  }
  // Name resolution for every host that is not an address literal.
  ClientBuilder& resolver(std::shared_ptr<Resolver> r) {
    resolver_ = std::move(r);
    return *this;
  }
  // Redirects followed per request (0: hand 3xx replies to the caller).
  ClientBuilder& max_redirects(std::size_t n) {
    max_redirects_ = n;
    return *this;
  }
  // Idle keep-alive connections kept per origin (0: a new connection per request).
  ClientBuilder& max_idle_per_origin(std::size_t n) {
    max_idle_ = n;
    return *this;
  }

  // Fails only when the TLS set-up fails (no usable trust store).
  std::expected<Client, HttpError> build() const;

 private:
  std::optional<std::chrono::milliseconds> timeout_;
  std::shared_ptr<Resolver> resolver_ = system_resolver();
  std::size_t max_redirects_ = 10;
  std::size_t max_idle_ = 8;
};

namespace detail {
struct ClientShared;
}

// HTTP/1.1 client over TCP and TLS. Cheap to copy; copies share the connection pool. Safe to use
// from many coroutines at once; requests run on the caller's executor.
class Client {
 public:
  static ClientBuilder builder() { return ClientBuilder(); }

  boost::asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<detail::ClientShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::ClientShared> shared_;
};

}  // namespace platform::http
