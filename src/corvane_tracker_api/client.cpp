/*
 * Sends JSON requests to the hub and turns each exchange into a JSON value, a typed record or a
 * TrackerError. Most endpoint methods build a body and hand it to signed_post, which adds the API
 * prefix and calls signed_json to render, sign and send it. A lookup goes through get_json, and
 * device_start builds its own unsigned POST; all three routes end in finish, where status and body
 * are judged. The constructor decides once whether the base may be used, and each route asks
 * refusal() before it sends. The session token may change between requests from other threads, so
 * it sits behind session_lock_ and is copied out anew for each signed request.
 */
#include "corvane_tracker_api/client.hpp"

#include <boost/json/object.hpp>
#include <mutex>

#include "corvane_dns/resolver.hpp"
#include "corvane_tracker_api/envelope.hpp"
#include "corvane_tracker_api/texts.hpp"
#include "corvane_types/gguf.hpp"
#include "platform/codec/base58.hpp"
#include "platform/http/url.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_tracker_api {
namespace {

namespace http = platform::http;
namespace json = boost::json;

// A plain-http hub would carry the envelope and the session token in the clear.
bool refuses_plain_http(const std::string& base) {
  // A base that does not parse gives false here, so it is not refused as plain http; the request
  // made with it fails later as a Network error.
  auto url = http::parse_url(base);
  return url && !url->tls && !http::is_loopback_host(*url);
}

// The view points into `s` and holds no copy, so it must not outlive the JSON value; callers below
// copy it into a std::string at once.
std::string_view text_of(const json::string& s) {
  return {s.data(), s.size()};
}

// Sorts a non-2xx reply that did parse as JSON. With no "error" member, or a reply that is no
// object, just the status is left to report: `[]` at 500 becomes "http 500". With the member
// present, whatever its type, the result is an ApiFailure.
TrackerError from_error_reply(std::uint16_t status, const json::value& v) {
  const auto* obj = v.if_object();
  const json::value* error = obj ? obj->if_contains(texts::kMemberError) : nullptr;
  if (error == nullptr) return TrackerError::make<TrackerError::Kind::Http>(status);
  ApiFailure api;
  api.status = status;
  // Stands unless the reply brings a string code of its own: `{"error":"down"}` at 503 ends as
  // "api 503 unknown" with an empty message.
  api.code = std::string(texts::kUnknownCode);
  if (const auto* e = error->if_object()) {
    // Each member is taken only when it has the expected type, and a wrong one leaves the default.
    // At 409, `{"code":"","message":7,"retryable":"true"}` gives an empty code, since an empty
    // string is still a string, no message, and retryable false.
    if (const auto* code = e->if_contains(texts::kMemberCode); code && code->is_string())
      api.code = std::string(text_of(code->get_string()));
    if (const auto* msg = e->if_contains(texts::kMemberMessage); msg && msg->is_string())
      api.message = std::string(text_of(msg->get_string()));
    if (const auto* r = e->if_contains(texts::kMemberRetryable); r && r->is_bool())
      api.retryable = r->get_bool();
  }
  return api_error(std::move(api));
}

}  // namespace

// Guards text that lookup places unescaped in a URL, so it has to match in full and not just begin
// well.
bool is_profile_id(std::string_view text) {
  // The exact length, 5 + 64 = 69 for the "cvp1:" prefix, is tested first, so the loop below sees
  // exactly 64 characters and nothing can trail them.
  if (text.size() != texts::kProfileIdPrefix.size() + 64 ||
      !text.starts_with(texts::kProfileIdPrefix))
    return false;
  // Upper-case hex is refused too; the comparison is done by hand, so the locale has no say in it.
  for (const char c : text.substr(texts::kProfileIdPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// installation_id_ is worked out from the member identity_, not from the parameter, which has been
// moved from by then. This relies on identity_ being declared before installation_id_ in the
// class; swapping the two declarations would read an identity that is not yet constructed.
TrackerClient::TrackerClient(std::string base,
                             corvane_identity::installation::InstallationIdentity identity,
                             http::Client client, std::size_t body_limit)
    : base_(std::move(base)),
      identity_(std::move(identity)),
      installation_id_(corvane_identity::installation::installation_id_for(identity_.public_key())),
      client_(std::move(client)),
      body_limit_(body_limit) {
  // Reads base_ because `base` is already moved from. The answer is kept, as base_ does not change
  // after construction.
  plain_http_refused_ = refuses_plain_http(base_);
}

// Delegates to create_with with the default body cap, after corvane_dns::apply has set up the
// builder and the request time-out is added.
std::expected<std::shared_ptr<TrackerClient>, TrackerError> TrackerClient::create(
    std::string base, corvane_identity::installation::InstallationIdentity identity) {
  return create_with(std::move(base), std::move(identity),
                     corvane_dns::apply(http::Client::builder()).timeout(texts::kRequestTimeout));
}

std::expected<std::shared_ptr<TrackerClient>, TrackerError> TrackerClient::create_with(
    std::string base, corvane_identity::installation::InstallationIdentity identity,
    const http::ClientBuilder& builder, std::size_t body_limit) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = builder.build();
  if (!client)
    return std::unexpected(
        TrackerError::make<TrackerError::Kind::Network>(client.error().to_string()));
  // The constructor is private, so std::make_shared could not call it; `new` inside this member
  // can.
  return std::shared_ptr<TrackerClient>(
      new TrackerClient(std::move(base), std::move(identity), std::move(*client), body_limit));
}

// Takes the lock exclusively, since readers may be copying the token. A request whose headers are
// already built keeps the old token; the next one picks up the new.
void TrackerClient::set_session(std::string token) {
  std::unique_lock lock(session_lock_);
  session_ = std::move(token);
}

// Signed requests built after this still carry the session header, with an empty value.
void TrackerClient::clear_session() {
  std::unique_lock lock(session_lock_);
  session_.reset();
}

// Returns a copy made while the shared lock is held. A reference would let a caller read session_
// while set_session replaces it.
std::optional<std::string> TrackerClient::session() const {
  std::shared_lock lock(session_lock_);
  return session_;
}

// The sending methods must call this before anything else, so that neither envelope nor token is
// even built for a refused base. build_envelope does not call it, as it sends nothing.
std::optional<TrackerError> TrackerClient::refusal() const {
  if (plain_http_refused_)
    return TrackerError::make<TrackerError::Kind::Network>(
        std::string(texts::kPlainHttpNotLoopback));
  return std::nullopt;
}

// Makes the token without sending. The path is signed exactly as passed: unlike get_json, nothing
// is cut at "?", so a caller with a query has to remove it first.
std::expected<std::string, TrackerError> TrackerClient::build_envelope(
    std::string_view method, std::string_view path, const json::value& body) const {
  std::string bytes;
  // For a method that signs no body, `bytes` stays empty and `body` is not even rendered, so its
  // content cannot cause an error here.
  if (!signs_empty_body(method)) {
    auto text = body_text(body);
    if (!text) return std::unexpected(text.error());
    bytes = std::move(*text);
  }
  return envelope_token(sign_envelope(identity_, installation_id_, method, path, bytes));
}

// Call it once per request, with the very bytes that the hub is to check: a path without its query
// and the rendered body, or an empty view for methods that sign none. Each call signs a new
// envelope, so two calls give two different tokens.
void TrackerClient::add_hub_headers(http::Request& request, std::string_view method,
                                    std::string_view signed_path,
                                    std::string_view body_bytes) const {
  const std::string token =
      envelope_token(sign_envelope(identity_, installation_id_, method, signed_path, body_bytes));
  std::string value;
  value.reserve(texts::kAuthScheme.size() + token.size());
  value += texts::kAuthScheme;
  value += token;
  request.sensitive_header(std::string(texts::kAuthorization), std::move(value));
  // Without a session the header goes out empty instead of being left out. session() copies the
  // token, so no lock is held while the request is sent.
  request.sensitive_header(std::string(texts::kSessionHeader), session().value_or(std::string()));
}

// Parameters are taken by value because the coroutine is suspended while the request runs; views
// of a caller's strings could dangle by then. The client itself is used through `this` and must
// stay alive until the awaitable has finished.
boost::asio::awaitable<JsonResult> TrackerClient::signed_json(std::string method, std::string path,
                                                              json::value body) const {
  if (auto refused = refusal()) co_return std::unexpected(*refused);
  // One rendering serves as the body sent and as the bytes the digest covers.
  auto text = body_text(body);
  if (!text) co_return std::unexpected(text.error());
  http::Request request;
  request.method = method;
  // base_ has no trailing slash, so `path` has to bring its leading one.
  request.url = base_ + path;
  request.header("Content-Type", std::string(texts::kJsonType));
  // Has to come before the body is moved into the request, because the digest is taken over a view
  // of `*text`.
  add_hub_headers(request, method, path, signs_empty_body(method) ? std::string_view() : *text);
  request.body = std::move(*text);
  // The path doubles as the label that finish puts into its message about an unparseable body.
  co_return co_await finish(co_await client_.send(std::move(request)), path, body_limit_);
}

// The request itself is a GET in either case; `sign_as` is the method name written into the
// envelope, in the spelling given. Without it no session header is sent, even when a session is
// set.
boost::asio::awaitable<JsonResult> TrackerClient::get_json(
    std::string path, std::optional<std::string> sign_as) const {
  if (auto refused = refusal()) co_return std::unexpected(*refused);
  http::Request request = http::Request::get(base_ + path);
  if (sign_as) {
    // With no "?" find returns npos and substr keeps the whole path. "/api/v1/peers?limit=10" is
    // signed as "/api/v1/peers" but still requested with its query. The view stays valid because
    // `path` lives in the coroutine frame.
    const std::string_view signed_path = std::string_view(path).substr(0, path.find('?'));
    // JSON null as the body, which a GET signs as no bytes at all.
    add_hub_headers(request, *sign_as, signed_path,
                    signs_empty_body(*sign_as) ? std::string_view() : std::string_view("null"));
  }
  co_return co_await finish(co_await client_.send(std::move(request)), path, body_limit_);
}

// Checks in a fixed order: transport, body read, JSON, then status. An HTML page sent with 502 is
// therefore Invalid and not an Http error, and an empty 204 is Invalid too, since zero bytes are
// no JSON.
boost::asio::awaitable<JsonResult> TrackerClient::finish(
    std::expected<http::Response, http::HttpError> outcome, std::string label,
    std::size_t body_limit) {
  if (!outcome)
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Network>(outcome.error().to_string()));
  const std::uint16_t status = outcome->status();
  // Runs before the status is judged, so a body that is too long or breaks off is a Network error
  // even under a 200.
  auto bytes = co_await outcome->bytes(body_limit);
  if (!bytes)
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Network>(bytes.error().to_string()));
  // Bytes that are not UTF-8 are replaced, not rejected, which can change the length: a lone 0xFF
  // becomes the three bytes of U+FFFD, and the message below then reports 3 bytes.
  const std::string text = corvane_types::gguf::decode_utf8_lossy(*bytes);
  auto value = platform::json::parse(text);
  if (!value) {
    // Names label, status, size and the parser's complaint, but leaves out the body text, which
    // could be long.
    co_return std::unexpected(TrackerError::make<TrackerError::Kind::Invalid>(fmt::format(
        texts::kUnparseableBody, label, status, text.size(), value.error().to_string())));
  }
  // The status alone decides: a 200 whose object has an "error" member is returned as a value,
  // while a 301 goes to from_error_reply.
  if (status >= 200 && status <= 299) co_return std::move(*value);
  co_return std::unexpected(from_error_reply(status, *value));
}

// Succeeds with an empty vector when the hub lists no peers; a reply without a list is an error
// instead.
boost::asio::awaitable<std::expected<std::vector<PeerEntry>, TrackerError>> TrackerClient::lookup(
    std::string profile_id, std::uint8_t limit) const {
  // The id goes into the request target unescaped: it must not be able to reshape it.
  if (!is_profile_id(profile_id))
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Network>(texts::kBadProfileId));
  // `limit` is a std::uint8_t, which fmt prints as a number and not as a character, so 10 gives
  // "limit=10".
  const std::string path = fmt::format("{}{}?profile_id={}&limit={}", texts::kApiPrefix,
                                       texts::kPeersPath, profile_id, limit);
  auto reply = co_await get_json(path, std::string("GET"));
  if (!reply) co_return std::unexpected(reply.error());
  // A reply that is no object and an object without the member end in the same error.
  // `{"peers":{}}` passes this test and is turned down by peer_entries_from.
  const auto* obj = reply->if_object();
  const json::value* peers = obj ? obj->if_contains(texts::kMemberPeers) : nullptr;
  if (peers == nullptr)
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Invalid>(texts::kMissingPeers));
  auto entries = peer_entries_from(*peers);
  if (!entries)
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Invalid>(entries.error().to_string()));
  co_return std::move(*entries);
}

// Not a coroutine: it builds the full path and returns signed_json's awaitable. The path is a
// string of its own by then, so `endpoint` need not outlive this call.
boost::asio::awaitable<JsonResult> TrackerClient::signed_post(std::string_view endpoint,
                                                              json::value body) const {
  return signed_json("POST", fmt::format("{}{}", texts::kApiPrefix, endpoint), std::move(body));
}

namespace {

// Body shared by challenge_start and request_lease, which differ in endpoint and in how they read
// the reply.
json::object lease_and_profile(std::string lease_id, std::string profile_id) {
  json::object body;
  body.emplace(texts::kMemberLeaseId, std::move(lease_id));
  body.emplace(texts::kMemberProfileId, std::move(profile_id));
  return body;
}

// Keeps order and duplicates; an empty list becomes `[]`, so the member is present in the body
// either way.
json::array text_array(std::vector<std::string> items) {
  json::array out;
  out.reserve(items.size());
  for (auto& s : items) out.emplace_back(std::move(s));
  return out;
}

}  // namespace

// Repeats the steps of signed_json without add_hub_headers, and so has to ask refusal() itself.
boost::asio::awaitable<JsonResult> TrackerClient::device_start() const {
  if (auto refused = refusal()) co_return std::unexpected(*refused);
  json::object body;
  body.emplace(texts::kMemberInstallationId, installation_id_);
  body.emplace(texts::kMemberPubKey, platform::codec::base58_encode(identity_.public_key()));
  const std::string path = fmt::format("{}{}", texts::kApiPrefix, texts::kDeviceStartPath);
  auto text = body_text(body);
  if (!text) co_return std::unexpected(text.error());
  http::Request request;
  request.method = "POST";
  request.url = base_ + path;
  request.header("Content-Type", std::string(texts::kJsonType));
  request.body = std::move(*text);
  co_return co_await finish(co_await client_.send(std::move(request)), path, body_limit_);
}

boost::asio::awaitable<JsonResult> TrackerClient::device_complete(std::string device_code) const {
  json::object body;
  body.emplace(texts::kMemberDeviceCode, std::move(device_code));
  return signed_post(texts::kDeviceCompletePath, std::move(body));
}

// Values go out as given, with no check on counts or addresses. The order of the emplace calls
// does not matter, as body_text writes the members sorted by key.
boost::asio::awaitable<JsonResult> TrackerClient::register_peer(std::string peer_id,
                                                                std::vector<std::string> addresses,
                                                                std::vector<std::string> profiles,
                                                                std::uint32_t max_slots,
                                                                json::value runtime) const {
  json::object body;
  body.emplace(texts::kMemberAddresses, text_array(std::move(addresses)));
  body.emplace(texts::kMemberMaxSlots, max_slots);
  body.emplace(texts::kMemberPeerId, std::move(peer_id));
  body.emplace(texts::kMemberProfiles, text_array(std::move(profiles)));
  body.emplace(texts::kMemberRuntime, std::move(runtime));
  return signed_post(texts::kRegisterPath, std::move(body));
}

// A coroutine, unlike its neighbours that return raw JSON, because it has to wait for the reply to
// convert it. Transport and hub errors pass through unchanged; a 2xx reply of the wrong shape
// becomes Invalid.
boost::asio::awaitable<std::expected<HeartbeatResponse, TrackerError>> TrackerClient::heartbeat(
    std::string lease_id, std::vector<std::string> active_profiles, std::uint32_t free_slots,
    std::uint64_t queue_ms, bool draining) const {
  json::object body;
  body.emplace(texts::kMemberActiveProfiles, text_array(std::move(active_profiles)));
  body.emplace(texts::kMemberDraining, draining);
  body.emplace(texts::kMemberFreeSlots, free_slots);
  body.emplace(texts::kMemberLeaseId, std::move(lease_id));
  body.emplace(texts::kMemberQueueMs, queue_ms);
  auto reply = co_await signed_post(texts::kHeartbeatPath, std::move(body));
  if (!reply) co_return std::unexpected(reply.error());
  auto beat = heartbeat_response_from(*reply);
  if (!beat)
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Invalid>(beat.error().to_string()));
  co_return std::move(*beat);
}

boost::asio::awaitable<JsonResult> TrackerClient::challenge_start(std::string lease_id,
                                                                  std::string profile_id) const {
  return signed_post(texts::kChallengeStartPath,
                     lease_and_profile(std::move(lease_id), std::move(profile_id)));
}

boost::asio::awaitable<JsonResult> TrackerClient::challenge_complete(std::string lease_id,
                                                                     std::string profile_id,
                                                                     std::string challenge_id,
                                                                     std::uint64_t first_token_ms,
                                                                     std::uint64_t total_ms) const {
  json::object body;
  body.emplace(texts::kMemberChallengeId, std::move(challenge_id));
  body.emplace(texts::kMemberLeaseId, std::move(lease_id));
  body.emplace(texts::kMemberProfileId, std::move(profile_id));
  // Both times sit in an object of their own, nested under one member; each inner pair is a key
  // and its value.
  body.emplace(texts::kMemberTimings, json::object{{texts::kMemberFirstTokenMs, first_token_ms},
                                                   {texts::kMemberTotalMs, total_ms}});
  return signed_post(texts::kChallengeCompletePath, std::move(body));
}

// Reads the reply as heartbeat does: a 2xx answer without `token` is an Invalid error, not an
// empty lease.
boost::asio::awaitable<std::expected<LeaseIssued, TrackerError>> TrackerClient::request_lease(
    std::string lease_id, std::string profile_id) const {
  auto reply = co_await signed_post(texts::kLeasePath,
                                    lease_and_profile(std::move(lease_id), std::move(profile_id)));
  if (!reply) co_return std::unexpected(reply.error());
  auto issued = lease_issued_from(*reply);
  if (!issued)
    co_return std::unexpected(
        TrackerError::make<TrackerError::Kind::Invalid>(issued.error().to_string()));
  co_return std::move(*issued);
}

// Sends the digest as passed and strips no prefix, so the caller has to do that beforehand.
boost::asio::awaitable<JsonResult> TrackerClient::job_result_with_receipt(
    std::string receipt_digest, std::string outcome, json::object receipt) const {
  json::object body;
  body.emplace(texts::kMemberOutcome, std::move(outcome));
  body.emplace(texts::kMemberReceipt, std::move(receipt));
  body.emplace(texts::kMemberReceiptDigest, std::move(receipt_digest));
  return signed_post(texts::kJobResultPath, std::move(body));
}

}  // namespace corvane_tracker_api
