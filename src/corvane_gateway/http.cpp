#include "corvane_gateway/http.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <cctype>

#include "corvane_gateway/reply.hpp"
#include "corvane_gateway/request.hpp"
#include "corvane_gateway/texts.hpp"

namespace corvane_gateway::http {
namespace {

namespace ph = platform::http;

// No optional header argument: a std::nullopt passed as one is a temporary optional<string> whose
// destructor GCC 12's optimiser reports as reading an uninitialised string.
ServerResponse json_reply(std::uint16_t status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.header("Content-Type", std::string(texts::kJsonType));
  return r;
}

// Writes from the connection's own task: the events the executor has ready go out in one write,
// with no hand-off to another thread.
class BodySink final : public EventSink {
 public:
  explicit BodySink(ph::BodyWriter& writer) : writer_(writer) {}

  // Held until flush.
  bool send(std::string_view event) override {
    held_ += event;
    return !writer_.client_gone();
  }
  bool full() const override { return held_.size() >= kMaxHeld; }
  boost::asio::awaitable<bool> flush() override {
    if (held_.empty()) co_return !writer_.client_gone();
    const bool ok = co_await writer_.write(held_);
    held_.clear();  // its room is kept for the next events
    co_return ok;
  }
  boost::asio::awaitable<void> end() override {
    (void)co_await writer_.finish(held_);
    held_.clear();
  }

 private:
  static constexpr std::size_t kMaxHeld = 64 * 1024;
  ph::BodyWriter& writer_;
  std::string held_;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "127.0.0.1", "localhost", "[::1]", each with an optional ":port" of 1 to 5 digits.
bool loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      rest.remove_prefix(1);
      if (rest.empty() || rest.size() > 5) return false;
      for (const char c : rest) {
        if (c < '0' || c > '9') return false;
      }
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "[::1]" || iequals(host, "localhost");
}

}  // namespace

ServerResponse cvp_error(std::uint16_t status, std::string_view code, std::string_view message,
                         bool retryable) {
  return json_reply(status, error_body(code, message, retryable));
}

boost::json::object model_entry(const ModelInfo& info) {
  boost::json::object entry;
  entry["created"] = 0;
  entry["id"] = info.id;
  entry["object"] = "model";
  entry["owned_by"] = texts::kOwnedBy;
  return entry;
}

ServerResponse list_models(const GatewayState& state) {
  if (state.engine_gone && state.engine_gone()) {
    return cvp_error(503, texts::kCodeEngineUnavailable, texts::kEngineUnavailableMessage, true);
  }
  boost::json::array data;
  for (const auto& info : state.profiles->list()) data.push_back(model_entry(info));
  boost::json::object body;
  body["data"] = std::move(data);
  body["object"] = "list";
  return json_reply(200, write_json(body));
}

boost::asio::awaitable<ServerResponse> json_response(std::shared_ptr<InferenceExecutor> executor,
                                                     NormalizedRequest request,
                                                     std::optional<std::string> clamped,
                                                     ClientGone gone) {
  auto reply = co_await run_plain(std::move(executor), std::move(request), std::move(gone));
  auto r = json_reply(reply.status, std::move(reply.body));
  if (clamped) r.header(std::string(texts::kClampedHeader), *clamped);
  co_return r;
}

boost::asio::awaitable<ServerResponse> stream_response(std::shared_ptr<InferenceExecutor> executor,
                                                       NormalizedRequest request,
                                                       std::optional<std::string> clamped) {
  std::vector<ph::Header> headers{{"Content-Type", std::string(texts::kEventStreamType), false},
                                  {"Cache-Control", std::string(texts::kNoCache), false}};
  if (clamped) headers.push_back({std::string(texts::kClampedHeader), *clamped, false});
  // The connection's own task runs the reply once its head is out, so the head goes out without
  // waiting for the executor, and each write of the body is made where the executor's events
  // come in. It ends with the run or when the client goes.
  co_return ServerResponse::written_by(
      200, std::move(headers),
      [executor = std::move(executor),
       request = std::move(request)](ph::BodyWriter& writer) -> boost::asio::awaitable<void> {
        BodySink sink(writer);
        co_await run_stream(executor, request, sink);
      });
}

boost::asio::awaitable<ServerResponse> chat_completions(GatewayState state, std::string body,
                                                        ClientGone gone) {
  auto normalized = normalize(body, *state.profiles);
  if (!normalized) {
    const auto& r = normalized.error();
    co_return cvp_error(r.status, r.code, r.message, false);
  }
  auto clamped = clamped_header_value(normalized->clamps);
  if (normalized->request.stream) {
    co_return co_await stream_response(state.executor, std::move(normalized->request),
                                       std::move(clamped));
  }
  co_return co_await json_response(state.executor, std::move(normalized->request),
                                   std::move(clamped), std::move(gone));
}

bool foreign_request(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
  if (host && !loopback_authority(*host)) return true;
  if (!origin) return false;
  std::string_view o = *origin;
  if (o.starts_with("http://")) {
    o.remove_prefix(7);
  } else if (o.starts_with("https://")) {
    o.remove_prefix(8);
  } else {
    return true;  // "null" and every other scheme
  }
  return !loopback_authority(o);
}

platform::http::Router build_router(GatewayState state) {
  ph::Router router;
  const auto refuse = [](const ph::ServerRequest& req) -> std::optional<ServerResponse> {
    // With two Host headers the one judged here need not be the one a proxy or the client's
    // library acted on; HTTP/1.1 requires exactly one.
    const std::size_t hosts = req.header_count("Host");
    if (hosts > 1 || (hosts == 0 && req.version >= 11)) {
      return cvp_error(400, texts::kInvalidHost, texts::kInvalidHostMessage, false);
    }
    if (req.header_count("Origin") <= 1 &&
        !foreign_request(req.header("Host"), req.header("Origin"))) {
      return std::nullopt;
    }
    return cvp_error(403, texts::kForbiddenOrigin, texts::kForbiddenOriginMessage, false);
  };
  router.route("GET", std::string(texts::kModelsPath),
               [state, refuse](ph::ServerRequest req) -> boost::asio::awaitable<ServerResponse> {
                 if (auto r = refuse(req)) co_return std::move(*r);
                 co_return list_models(state);
               });
  router.route("POST", std::string(texts::kChatPath),
               [state, refuse](ph::ServerRequest req) -> boost::asio::awaitable<ServerResponse> {
                 if (auto r = refuse(req)) co_return std::move(*r);
                 // The request lives in this frame until the handler returns.
                 const ClientGone gone = [&req] { return req.client_gone(); };
                 co_return co_await chat_completions(state, std::move(req.body), gone);
               });
  return router;
}

std::expected<Gateway, GatewayError> Gateway::listen(boost::asio::any_io_executor executor,
                                                     std::string_view address, std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec || !ip.is_loopback()) {
    return std::unexpected(GatewayError::make<GatewayError::Kind::NonLoopback>(address));
  }
  ph::ServerOptions options;
  options.body_limit = texts::kBodyLimit;
  // The system's largest queue: with a short one a burst of new connections overflows it
  // and every connection past it waits for its client's SYN retransmission (a second, then
  // three, then seven).
  options.max_connections = texts::kMaxConnections;
  options.head_timeout = texts::kHeadTimeout;
  auto server = ph::Server::bind(std::move(executor), ip.to_string(), port, ph::Router{}, options);
  if (!server)
    return std::unexpected(GatewayError::make<GatewayError::Kind::Io>(server.error().to_string()));
  return Gateway(std::move(*server));
}

std::expected<Gateway, GatewayError> Gateway::bind(boost::asio::any_io_executor executor,
                                                   std::string_view address, std::uint16_t port,
                                                   GatewayState state) {
  auto gateway = listen(std::move(executor), address, port);
  if (gateway) gateway->state_ = std::move(state);
  return gateway;
}

void Gateway::start() {
  if (state_) server_.start(build_router(std::move(*state_)));
  state_.reset();
}

void Gateway::serve(GatewayState state) {
  server_.start(build_router(std::move(state)));
}

}  // namespace corvane_gateway::http
