#include "testbed/hub/hub_server.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <mutex>

#include "corvane_identity/canonical.hpp"
#include "corvane_identity/envelope.hpp"
#include "corvane_identity/installation.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/digest.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/http/server.hpp"

namespace testbed::hub {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kScheme = "CVP1 ";
constexpr std::string_view kMembers[] = {"bodyDigest", "installationId", "method", "nonce",
                                         "path",       "signature",      "ts"};

bool iequals_get(std::string_view m) {
  return m.size() == 3 && (m[0] | 0x20) == 'g' && (m[1] | 0x20) == 'e' && (m[2] | 0x20) == 't';
}

}  // namespace

std::optional<std::string> Seen::header(std::string_view name) const {
  auto h = http::find_header(headers, name);
  if (!h) return std::nullopt;
  return std::string(*h);
}

std::expected<json::object, std::string> verify_envelope(std::string_view authorization,
                                                         std::string_view method,
                                                         std::string_view path,
                                                         std::string_view body,
                                                         const std::array<std::uint8_t, 32>& pk) {
  if (!authorization.starts_with(kScheme)) return std::unexpected("not a CVP1 authorization");
  auto token = platform::codec::base64_decode(authorization.substr(kScheme.size()),
                                              platform::codec::Base64Form::UrlSafeNoPad);
  if (!token) return std::unexpected("token is not unpadded base64url");
  const std::string text(token->begin(), token->end());
  boost::system::error_code ec;
  auto parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return std::unexpected("token is not a JSON object");
  const auto& obj = parsed.as_object();
  if (obj.size() != std::size(kMembers)) return std::unexpected("envelope must have seven members");
  for (auto name : kMembers) {
    const auto* m = obj.if_contains(name);
    if (m == nullptr || !m->is_string())
      return std::unexpected(std::string("envelope member missing: ") + std::string(name));
  }
  auto canonical = corvane_identity::canonical::canonical_json(parsed);
  if (!canonical || std::string(canonical->begin(), canonical->end()) != text)
    return std::unexpected("envelope is not canonical JSON");
  auto get = [&](std::string_view name) {
    const auto& s = obj.at(name).get_string();
    return std::string(s.data(), s.size());
  };
  if (get("installationId") != corvane_identity::installation::installation_id_for(pk))
    return std::unexpected("installationId does not match the installation's key");
  if (get("method") != method) return std::unexpected("method does not match the request");
  if (get("path") != path) return std::unexpected("path does not match the request");
  const std::string_view signed_body = iequals_get(method) ? std::string_view() : body;
  if (get("bodyDigest") !=
      std::string("sha256:") + platform::codec::hex_encode(platform::crypto::sha256(signed_body)))
    return std::unexpected("bodyDigest does not match the body");
  if (get("nonce").size() != 32) return std::unexpected("nonce must be 32 hex digits");
  auto signature =
      platform::codec::base64_decode(get("signature"), platform::codec::Base64Form::Standard);
  if (!signature || signature->size() != 64) return std::unexpected("signature is not 64 bytes");
  auto key = platform::crypto::Ed25519VerifyingKey::from_bytes(pk);
  if (!key) return std::unexpected("bad installation key");
  const auto payload = corvane_identity::envelope::payload_canonical_json(
      get("installationId"), get("method"), get("path"), get("ts"), get("nonce"),
      get("bodyDigest"));
  if (!key->verify(payload, *signature)) return std::unexpected("signature does not verify");
  return obj;
}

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
  state->tls = tls != nullptr;
  std::weak_ptr<State> weak = state;
  auto handler = [weak](http::ServerRequest req) -> asio::awaitable<http::ServerResponse> {
    auto s = weak.lock();
    if (!s) co_return http::ServerResponse::empty(503);
    Seen seen{req.method, req.target, req.path, req.headers, req.body, std::nullopt, {}, false};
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
      s->seen.push_back(std::move(seen));
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto until = std::chrono::steady_clock::now() + reply.delay;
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
