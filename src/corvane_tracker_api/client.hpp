#pragma once
// The one client through which the node talks to the hub: signed JSON requests under the CVP1
// envelope and the session token, plain GETs, and the reply handling every endpoint shares.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_tracker_api/error.hpp"
#include "corvane_tracker_api/records.hpp"
#include "platform/http/client.hpp"

namespace corvane_tracker_api {

using JsonResult = std::expected<boost::json::value, TrackerError>;

// Replies are held whole in memory; nothing the hub sends comes near this.
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

class TrackerClient {
 public:
  // `base` loses every trailing "/"; nothing else is checked until a request is made. The HTTP
  // client resolves names over DNS-over-HTTPS and gives each request 15 seconds in all. Fails
  // only when the HTTP client cannot be built (no usable TLS trust store).
  static std::expected<std::shared_ptr<TrackerClient>, TrackerError> create(
      std::string base, corvane_identity::installation::InstallationIdentity identity);
  // The same over an HTTP client built from `builder` (its resolver and time-out kept), and
  // with another cap on the reply bodies it holds.
  static std::expected<std::shared_ptr<TrackerClient>, TrackerError> create_with(
      std::string base, corvane_identity::installation::InstallationIdentity identity,
      const platform::http::ClientBuilder& builder, std::size_t body_limit = kBodyLimit);

  const std::string& base() const { return base_; }
  const platform::http::Client& http_client() const { return client_; }
  const corvane_identity::installation::InstallationIdentity& identity() const { return identity_; }

  void set_session(std::string token);
  void clear_session();
  std::optional<std::string> session() const;

  // `method` to base + path with the compact JSON body, the envelope and the session header.
  boost::asio::awaitable<JsonResult> signed_json(std::string method, std::string path,
                                                 boost::json::value body) const;
  // GET base + path (query included). With `sign_as` the envelope covers the path up to "?" and
  // the empty body; without it the request carries neither hub header.
  boost::asio::awaitable<JsonResult> get_json(std::string path,
                                              std::optional<std::string> sign_as = {}) const;
  // Turns one exchange into the reply's JSON value or the error it stands for.
  // A body longer than `body_limit` bytes is a Network error.
  static boost::asio::awaitable<JsonResult> finish(
      std::expected<platform::http::Response, platform::http::HttpError> outcome, std::string label,
      std::size_t body_limit = kBodyLimit);

  // The "Authorization" token for one request (fresh nonce and time).
  std::expected<std::string, TrackerError> build_envelope(std::string_view method,
                                                          std::string_view path,
                                                          const boost::json::value& body) const;

  // Peers serving `profile_id` ("cvp1:" and 64 lowercase hex digits), in the hub's order.
  boost::asio::awaitable<std::expected<std::vector<PeerEntry>, TrackerError>> lookup(
      std::string profile_id, std::uint8_t limit) const;
  boost::asio::awaitable<std::expected<LeaseIssued, TrackerError>> request_lease(
      std::string lease_id, std::string profile_id) const;

  // Asks for a device code: {"installationId", "pubKey"} as a plain JSON POST, with neither
  // hub header (the installation has no session yet).
  boost::asio::awaitable<JsonResult> device_start() const;
  // Whether the device code was approved: {"deviceCode"}, signed.
  boost::asio::awaitable<JsonResult> device_complete(std::string device_code) const;
  // Registers this node (signed): {"addresses", "maxSlots", "peerId", "profiles", "runtime"}.
  // Named for what it does, since `register` is a C++ keyword.
  boost::asio::awaitable<JsonResult> register_peer(std::string peer_id,
                                                   std::vector<std::string> addresses,
                                                   std::vector<std::string> profiles,
                                                   std::uint32_t max_slots,
                                                   boost::json::value runtime) const;
  // One heartbeat (signed); a reply that does not read as a HeartbeatResponse is Invalid.
  boost::asio::awaitable<std::expected<HeartbeatResponse, TrackerError>> heartbeat(
      std::string lease_id, std::vector<std::string> active_profiles, std::uint32_t free_slots,
      std::uint64_t queue_ms, bool draining) const;
  // Opens a capacity challenge (signed): {"leaseId", "profileId"}.
  boost::asio::awaitable<JsonResult> challenge_start(std::string lease_id,
                                                     std::string profile_id) const;
  // Completes it with the measured timings (signed).
  boost::asio::awaitable<JsonResult> challenge_complete(std::string lease_id,
                                                        std::string profile_id,
                                                        std::string challenge_id,
                                                        std::uint64_t first_token_ms,
                                                        std::uint64_t total_ms) const;
  // Reports a countersigned job receipt (signed): {"outcome", "receipt", "receiptDigest"}, the
  // digest without its "sha256:" prefix. The hub's answer comes back as it is.
  boost::asio::awaitable<JsonResult> job_result_with_receipt(std::string receipt_digest,
                                                             std::string outcome,
                                                             boost::json::object receipt) const;

 private:
  TrackerClient(std::string base, corvane_identity::installation::InstallationIdentity identity,
                platform::http::Client client, std::size_t body_limit);

  // Refusal of a request that must not be sent at all.
  std::optional<TrackerError> refusal() const;
  // "Authorization" with a fresh envelope and "X-CVP-Session" (empty without a session).
  // POST base + "/api/v1" + endpoint, signed.
  boost::asio::awaitable<JsonResult> signed_post(std::string_view endpoint,
                                                 boost::json::value body) const;
  void add_hub_headers(platform::http::Request& request, std::string_view method,
                       std::string_view signed_path, std::string_view body_bytes) const;

  std::string base_;
  corvane_identity::installation::InstallationIdentity identity_;
  std::string installation_id_;  // the identity's, worked out once
  platform::http::Client client_;
  std::size_t body_limit_;
  bool plain_http_refused_ = false;
  mutable std::shared_mutex session_lock_;  // held only to copy or replace the token
  std::optional<std::string> session_;
};

// "cvp1:" followed by exactly 64 lowercase hex digits.
bool is_profile_id(std::string_view text);

}  // namespace corvane_tracker_api
