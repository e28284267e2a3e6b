/*
 * Carries one chat exchange to a model gateway on the loopback interface and returns the bytes of
 * the assistant message. create checks the address before it builds a client, then gives the
 * object its endpoint URL and model name, which send reads for each request. send builds the JSON
 * body, posts it, and checks the status, the declared length and the running size in that order,
 * so a bad status is reported without reading the body. Only a complete body within the cap
 * reaches content_of, which picks the text out of the envelope.
 */
#include "corvane_node/advisory/transport.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <sstream>

#include "corvane_dns/resolver.hpp"
#include "corvane_node/advisory/texts.hpp"

namespace corvane_node::advisory {

namespace json = boost::json;
namespace http = platform::http;
using boost::asio::awaitable;

// The minimum is taken while the value is still unsigned. Casting first would turn
// 18446744073709551615 into -1 ms; this way it becomes the cap, 316224000000 ms.
std::chrono::milliseconds bounded_timeout(std::uint64_t ms) {
  constexpr std::uint64_t kCap = 10ULL * 366 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kCap)));
}

// With no redirects allowed, a 302 arrives in send as an ordinary response and ends there as
// HttpStatus, so the prompt is not passed on to another address.
std::expected<http::Client, http::HttpError> pinned_client() {
  return corvane_dns::apply(http::Client::builder()).max_redirects(0).build();
}

namespace {

bool loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  // Only ::1 itself: a v4-mapped loopback would reach the gateway through another stack.
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string text_of(const boost::asio::ip::tcp::endpoint& e) {
  std::ostringstream out;
  out << e;  // "127.0.0.1:11435", "[::1]:11435"
  return out.str();
}

// The assistant message of a chat-completions answer.
std::expected<std::vector<std::uint8_t>, TransportFailure> content_of(std::string_view body) {
  // With an error code passed in, malformed JSON is reported through ec instead of being thrown.
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec)
    return std::unexpected(TransportFailure::make<TransportFailure::Kind::Other>(
        fmt::format(texts::kEnvelope, ec.message())));
  // Stays null unless every level has the expected type, so an empty choices array, a missing
  // message and a numeric content all end in the same failure. An empty string is still content
  // and gives an empty vector.
  const json::string* content = nullptr;
  if (const auto* o = v.if_object()) {
    if (const auto* choices = o->if_contains("choices");
        choices && choices->is_array() && !choices->get_array().empty()) {
      if (const auto* first = choices->get_array().front().if_object()) {
        if (const auto* message = first->if_contains("message"); message && message->is_object()) {
          if (const auto* c = message->get_object().if_contains("content"))
            content = c->if_string();
        }
      }
    }
  }
  if (content == nullptr)
    return std::unexpected(TransportFailure::make<TransportFailure::Kind::Other>(
        std::string(texts::kEnvelopeNoContent)));
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

}  // namespace

std::expected<std::shared_ptr<LocalGatewayTransport>, GatewaySetupError>
LocalGatewayTransport::create(const boost::asio::ip::tcp::endpoint& gateway, std::string model) {
  // Built before the check because both the refusal and the endpoint URL use it. The stream
  // operator brackets IPv6 addresses, as a URL needs.
  const std::string address = text_of(gateway);
  if (!loopback(gateway.address())) {
    return std::unexpected(GatewaySetupError::make<GatewaySetupError::Kind::NonLoopback>(address));
  }
  auto client = pinned_client();
  if (!client) {
    return std::unexpected(
        GatewaySetupError::make<GatewaySetupError::Kind::Client>(client.error()));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<LocalGatewayTransport>(new LocalGatewayTransport(
      std::move(*client), fmt::format(texts::kEndpoint, address), std::move(model)));
}

std::string LocalGatewayTransport::describe() const {
  return fmt::format("LocalGatewayTransport {{ http: Client, endpoint: \"{}\", model: \"{}\" }}",
                     endpoint_, model_);
}

awaitable<SendResult> LocalGatewayTransport::send(const AdvisoryRequest& request) const {
  // Members in ascending name order.
  json::object system;
  system["content"] =
      request.system_prompt ? *request.system_prompt : std::string(texts::kSystemPrompt);
  system["role"] = "system";
  json::object user;
  // Assigned as a string, so the plane's JSON travels escaped inside the message and not as a
  // nested object.
  user["content"] = request.body;
  user["role"] = "user";
  json::object body;
  // The object serializes in insertion order, so the order of these assignments is the order on
  // the wire.
  body["max_tokens"] = request.max_completion_tokens;
  body["messages"] = json::array{std::move(system), std::move(user)};
  body["model"] = model_;
  body["stream"] = false;

  auto post = http::Request::post(endpoint_);
  post.json(body).with_timeout(bounded_timeout(request.timeout_ms));
  auto response = co_await http_.send(std::move(post));
  if (!response) {
    if (response.error().kind() == platform::http::ErrorKind::Timeout)
      co_return std::unexpected(TransportFailure::make<TransportFailure::Kind::Timeout>());
    co_return std::unexpected(
        TransportFailure::make<TransportFailure::Kind::Other>(response.error().to_string()));
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return std::unexpected(TransportFailure::make<TransportFailure::Kind::HttpStatus>(
        std::uint16_t{response->status()}));
  }
  // A declared length past the cap needs no reading to be refused.
  if (response->content_length() && *response->content_length() > request.max_response_bytes) {
    co_return std::unexpected(TransportFailure::make<TransportFailure::Kind::Oversized>());
  }
  std::string buffer;
  for (;;) {
    auto got = co_await response->chunk();
    if (!got) {
      // The request's one deadline covers the body too: running out while reading is still
      // the request not completing in time.
      if (got.error().kind() == platform::http::ErrorKind::Timeout)
        co_return std::unexpected(TransportFailure::make<TransportFailure::Kind::Timeout>());
      co_return std::unexpected(
          TransportFailure::make<TransportFailure::Kind::Other>(got.error().to_string()));
    }
    if (!*got) break;
    buffer.append((*got)->begin(), (*got)->end());
    // Checked after each chunk, which also covers a body without a declared length. Exactly the
    // cap passes, and the buffer exceeds it by one chunk at most before the refusal.
    if (buffer.size() > request.max_response_bytes)
      co_return std::unexpected(TransportFailure::make<TransportFailure::Kind::Oversized>());
  }
  co_return content_of(buffer);
}

}  // namespace corvane_node::advisory
