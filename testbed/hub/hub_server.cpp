/*
 * Runs a loopback HTTP server whose handler records what it receives and answers from a table.
 * start builds the shared State, gives one handler to the listed paths for GET and POST, and binds
 * a port the system picks. For a request the handler copies the scripted Reply, checks the
 * envelope when there is one, and stores a Seen, all under State's lock; the waiting and answering
 * come after. Tests set replies and the key through the same lock, so both can change while the
 * server runs.
 */
#include "testbed/hub/hub_server.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "platform/http/server.hpp"
#include "testbed/hub/envelope_check.hpp"

namespace testbed::hub {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;
using namespace std::chrono_literals;

}  // namespace

std::optional<std::string> Seen::header(std::string_view name) const {
  auto h = http::find_header(headers, name);
  if (!h) return std::nullopt;
  return std::string(*h);
}

// Runs decode_envelope and then check_envelope, keeping just the message of a Refusal; the error
// code is dropped. The members go back under their JSON names.
std::expected<json::object, std::string> verify_envelope(std::string_view authorization,
                                                         std::string_view method,
                                                         std::string_view path,
                                                         std::string_view body,
                                                         const std::array<std::uint8_t, 32>& pk) {
  auto envelope = decode_envelope(authorization);
  if (!envelope) return std::unexpected(envelope.error().message);
  if (auto checked = check_envelope(*envelope, method, path, body, pk); !checked)
    return std::unexpected(checked.error().message);
  return json::object{{"bodyDigest", envelope->body_digest},
                      {"installationId", envelope->installation_id},
                      {"method", envelope->method},
                      {"nonce", envelope->nonce},
                      {"path", envelope->path},
                      {"signature", envelope->signature},
                      {"ts", envelope->ts}};
}

// Shared by the HubServer and running handlers. lock covers replies, seen and installation; tls is
// set before the server starts, and stopping is atomic because the delay loop reads it without the
// lock.
struct HubServer::State {
  mutable std::mutex lock;
  std::map<std::string, Reply> replies;
  std::vector<Seen> seen;
  std::optional<std::array<std::uint8_t, 32>> installation;
  std::atomic<bool> stopping{false};
  bool tls = false;
  std::optional<http::Server> server;
};

std::vector<std::string> HubServer::default_paths() {
  return {"/api/v1/peers",     "/api/v1/peers/lease", "/api/v1/catalog",
          "/api/v1/heartbeat", "/api/v1/register",    "/api/v1/echo"};
}

std::expected<std::unique_ptr<HubServer>, http::HttpError> HubServer::start(
    asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls,
    std::vector<std::string> paths) {
  auto state = std::make_shared<State>();
  // Read before tls is moved into the server options below, which leaves it null.
  state->tls = tls != nullptr;
  // State owns the server and the server owns the handlers, so a shared pointer in the handler
  // would form a cycle and keep State alive for good.
  std::weak_ptr<State> weak = state;
  auto handler = [weak](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
    auto s = weak.lock();
    if (!s) co_return http::ServerResponse::empty(503);
    Seen seen{req.method, req.target, req.path, req.headers, req.body, std::nullopt, {}, false};
    // A path with no scripted reply gets the defaults: status 200 and an empty JSON object.
    Reply reply;
    {
      std::lock_guard lock(s->lock);
      if (auto it = s->replies.find(req.path); it != s->replies.end()) reply = it->second;
      if (auto auth = req.header("authorization")) {
        seen.has_authorization = true;
        if (!s->installation) {
          seen.envelope_error = "no installation trusted";
        } else {
          auto v = verify_envelope(*auth, req.method, req.path, req.body, *s->installation);
          if (v)
            seen.envelope = std::move(*v);
          else
            seen.envelope_error = v.error();
        }
      }
      // Recorded before the delay, so a test can see a request whose reply is still pending.
      s->seen.push_back(std::move(seen));
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + reply.delay;
      // Sleeps in 20 ms steps rather than once, so that shutdown is noticed within about one step.
      while (!s->stopping && std::chrono::steady_clock::now() < until) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return http::ServerResponse::text(reply.status, reply.body, reply.content_type);
  };
  http::Router router;
  for (const auto& p : paths) {
    router.route("GET", p, handler);
    router.route("POST", p, handler);
  }
  http::ServerOptions options;
  options.tls = std::move(tls);
  auto server = http::Server::bind(executor, "127.0.0.1", 0, std::move(router), options);
  if (!server) return std::unexpected(server.error());
  server->start();
  state->server.emplace(std::move(*server));
  auto out = std::unique_ptr<HubServer>(new HubServer());
  out->state_ = std::move(state);
  return out;
}

HubServer::~HubServer() {
  if (!state_) return;
  // Set first so that handlers still in their delay leave the loop.
  state_->stopping = true;
  state_->server.reset();
}

std::uint16_t HubServer::port() const {
  return state_->server->port();
}

std::string HubServer::base_url() const {
  return std::string(state_->tls ? "https" : "http") + std::string("://127.0.0.1:") +
         std::to_string(port());
}

void HubServer::trust_installation(const std::array<std::uint8_t, 32>& public_key) {
  std::lock_guard lock(state_->lock);
  state_->installation = public_key;
}

void HubServer::reply(const std::string& path, Reply r) {
  std::lock_guard lock(state_->lock);
  state_->replies[path] = std::move(r);
}

std::vector<Seen> HubServer::requests() const {
  std::lock_guard lock(state_->lock);
  return state_->seen;
}

std::size_t HubServer::request_count() const {
  std::lock_guard lock(state_->lock);
  return state_->seen.size();
}

}  // namespace testbed::hub
