#pragma once
// The two requests the local executor makes before each stream (POST /tokenize with the prompt,
// then GET /v1/models), by Beast alone on a kept connection to the engine server: blocking on
// the calling thread (the least they cost), or with Beast's asynchronous calls on whatever
// executor the coroutine runs on (the least they cost on that run time).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace bench {

struct EngineTrips {
  double tokenize_ms = 0.0;
  double load_ms = 0.0;
  [[nodiscard]] double total_ms() const { return tokenize_ms + load_ms; }
};

// `tokenize_body` is the JSON body of the tokenize request; `key` the engine's API key.
inline boost::beast::http::request<boost::beast::http::string_body> engine_trip_request(
    bool tokenize, const std::string& tokenize_body, const std::string& key) {
  namespace bhttp = boost::beast::http;
  bhttp::request<bhttp::string_body> req{tokenize ? bhttp::verb::post : bhttp::verb::get,
                                         tokenize ? "/tokenize" : "/v1/models", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::authorization, "Bearer " + key);
  if (tokenize) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = tokenize_body;
    req.prepare_payload();
  }
  return req;
}

inline double ms_between(std::chrono::steady_clock::time_point a,
                         std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class BlockingEngineTrips {
 public:
  BlockingEngineTrips(std::uint16_t port, std::string key) : socket_(ioc_), key_(std::move(key)) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    ok_ = !ec;
  }

  std::optional<EngineTrips> run(const std::string& tokenize_body) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    if (!exchange(engine_trip_request(true, tokenize_body, key_))) return std::nullopt;
    const auto t1 = Clock::now();
    if (!exchange(engine_trip_request(false, {}, key_))) return std::nullopt;
    return EngineTrips{ms_between(t0, t1), ms_between(t1, Clock::now())};
  }

 private:
  bool exchange(const boost::beast::http::request<boost::beast::http::string_body>& req) {
    namespace bhttp = boost::beast::http;
    if (!ok_) return false;
    boost::system::error_code ec;
    bhttp::write(socket_, req, ec);
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(socket_, buffer_, res, ec);
    ok_ = !ec && res.result_int() == 200;
    return ok_;
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string key_;
  boost::beast::flat_buffer buffer_;
  bool ok_ = false;
};

// Connects on the first run, on the executor that run's coroutine runs on; later runs reuse the
// connection and must run on the same execution context.
class AsyncEngineTrips {
 public:
  AsyncEngineTrips(std::uint16_t port, std::string key) : port_(port), key_(std::move(key)) {}

  boost::asio::awaitable<std::optional<EngineTrips>> run(std::string tokenize_body) {
    namespace asio = boost::asio;
    namespace bhttp = boost::beast::http;
    using Clock = std::chrono::steady_clock;
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    if (!socket_) {
      socket_.emplace(co_await asio::this_coro::executor);
      auto [ec] = co_await socket_->async_connect(
          {asio::ip::make_address("127.0.0.1"), port_}, tuple);
      if (ec) co_return std::nullopt;
      socket_->set_option(asio::ip::tcp::no_delay(true), ec);
    }
    Clock::time_point marks[3];
    marks[0] = Clock::now();
    for (int i = 0; i < 2; ++i) {
      auto req = engine_trip_request(i == 0, tokenize_body, key_);
      auto [wec, wn] = co_await bhttp::async_write(*socket_, req, tuple);
      if (wec) co_return std::nullopt;
      bhttp::response<bhttp::string_body> res;
      auto [rec, rn] = co_await bhttp::async_read(*socket_, buffer_, res, tuple);
      if (rec || res.result_int() != 200) co_return std::nullopt;
      marks[i + 1] = Clock::now();
    }
    co_return EngineTrips{ms_between(marks[0], marks[1]), ms_between(marks[1], marks[2])};
  }

 private:
  std::uint16_t port_;
  std::string key_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace bench
