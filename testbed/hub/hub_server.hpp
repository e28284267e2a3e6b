#pragma once
// A scriptable HTTPS hub for tests: replies are set per path, every request is kept, and each
// CVP1 envelope is checked the way the hub checks it (Ed25519 over the canonical payload with
// the installation's public key).

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace testbed::hub {

struct Reply {
  std::uint16_t status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  // Waited before the head is sent (the server stops waiting when it shuts down).
  std::chrono::milliseconds delay{0};
};

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<platform::http::Header> headers;
  std::string body;
  // The decoded envelope when the request carried one that verified.
  std::optional<boost::json::object> envelope;
  // Why the envelope did not verify (empty when it did, or when there was none).
  std::string envelope_error;
  bool has_authorization = false;

  std::optional<std::string> header(std::string_view name) const;
};

// Checks a "CVP1 <token>" header value against the request it came with and the installation's
// public key; returns the envelope's members.
std::expected<boost::json::object, std::string> verify_envelope(
    std::string_view authorization, std::string_view method, std::string_view path,
    std::string_view body, const std::array<std::uint8_t, 32>& public_key);

class HubServer {
 public:
  // Serves `paths` (exact, any method) on 127.0.0.1, over TLS when `tls` is given.
  static std::expected<std::unique_ptr<HubServer>, platform::http::HttpError> start(
      boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls,
      std::vector<std::string> paths);
  // The hub paths the node uses.
  static std::vector<std::string> default_paths();
  ~HubServer();

  std::string base_url() const;  // "https://127.0.0.1:PORT"
  std::uint16_t port() const;

  // The installation whose envelopes verify.
  void trust_installation(const std::array<std::uint8_t, 32>& public_key);
  // The reply for every later request to `path`.
  void reply(const std::string& path, Reply r);

  std::vector<Seen> requests() const;
  std::size_t request_count() const;

 private:
  struct State;
  HubServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace testbed::hub
