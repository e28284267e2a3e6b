#pragma once
// A stand-in for the loopback gateway in the assistant's tests: a bare HTTP listener that
// records each request and answers as the test tells it to.

#include <fmt/core.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <mutex>

#include "platform/http/testsupport/io_runner.hpp"
#include "platform/http/testsupport/signal.hpp"
#include "testbed/raw_http/raw_server.hpp"

namespace corvane_node::advisory::testing {

namespace json = boost::json;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testbed::raw_http::RawRequest;
using testbed::raw_http::reply_head;
using testbed::raw_http::Writer;

// What the gateway stand-in answers to the request it was sent.
using Answer = std::function<boost::asio::awaitable<void>(const RawRequest&, Writer&)>;

inline std::string envelope(std::string_view content) {
  return json::serialize(json::object{
      {"choices", json::array{json::object{{"message", json::object{{"content", content}}}}}}});
}
inline Answer status(std::uint16_t code, std::string body,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
  return [=](const RawRequest&, Writer& w) -> boost::asio::awaitable<void> {
    co_await w.write(reply_head(code, "application/json", body.size(), extra) + body);
  };
}
// The body without a declared length: read until the connection closes.
inline Answer unsized(std::string body) {
  return [=](const RawRequest&, Writer& w) -> boost::asio::awaitable<void> {
    co_await w.write(reply_head(200, "application/json", std::nullopt));
    for (std::size_t at = 0; at < body.size(); at += 4096)
      co_await w.write(std::string_view(body).substr(at, 4096));
  };
}
inline Answer stall_before_head() {
  return [](const RawRequest&, Writer& w) -> boost::asio::awaitable<void> { co_await w.stall(); };
}
inline Answer stall_in_body() {
  return [](const RawRequest&, Writer& w) -> boost::asio::awaitable<void> {
    co_await w.write(reply_head(200, "application/json", 100) + "{\"choices\":");
    co_await w.stall();
  };
}

class GatewayStandIn {
 public:
  explicit GatewayStandIn(platform::http::testsupport::IoRunner& io)
      : server_(io.executor(), 0, [this](RawRequest r, Writer& w) -> boost::asio::awaitable<void> {
          Answer answer;
          {
            std::lock_guard hold(mutex_);
            requests_.push_back(r);
            answer = answer_;
          }
          co_await answer(r, w);
        }) {}
  ~GatewayStandIn() { server_.stop(); }

  void answer(Answer a) {
    std::lock_guard hold(mutex_);
    answer_ = std::move(a);
  }
  std::vector<RawRequest> requests() const {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  tcp::endpoint address() const { return {make_address("127.0.0.1"), server_.port()}; }
  void stop() { server_.stop(); }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<RawRequest> requests_;
  testbed::raw_http::RawServer server_;
};

// The stand-in as a model that follows the system prompt: it echoes the conversation id and
// turn of the request and answers `text`, or how many history messages it was sent.
inline Answer obedient(std::string text = {}) {
  return [text](const RawRequest& r, Writer& w) -> boost::asio::awaitable<void> {
    const auto chat = json::parse(r.body).as_object();
    const auto inner =
        json::parse(chat.at("messages").as_array().at(1).at("content").as_string()).as_object();
    const auto& turn = inner.at("turn").as_object();
    json::object reply{
        {"schema", "advisory-assistant/v1"},
        {"conversation_id", turn.at("conversation_id")},
        {"turn", turn.at("turn")},
        {"reply",
         text.empty() ? fmt::format("history {}", inner.at("history").as_array().size()) : text},
        {"hints", json::array{json::object{{"type", "digest"},
                                           {"target", "fleet"},
                                           {"confidence", "high"},
                                           {"rationale", "looks fine"}},
                              json::object{{"type", "tuning_hint"}}}}};
    const std::string body = envelope(json::serialize(reply));
    co_await w.write(reply_head(200, "application/json", body.size()) + body);
  };
}

// `then`, once `gate` is set.
inline Answer after(platform::http::testsupport::Signal& gate, Answer then) {
  return [&gate, then](const RawRequest& r, Writer& w) -> boost::asio::awaitable<void> {
    co_await gate.wait();
    co_await then(r, w);
  };
}

}  // namespace corvane_node::advisory::testing
