/*
 * Plays a node's side of the conversation with the hub as coroutines, each step building on what
 * an earlier one answered. Enrollment takes a device code, sees it refused while unapproved, posts
 * the approval and completes it, which leaves the session on the client passed in. Registration
 * then yields a lease id, and that id is what the challenge and the lease request are made with.
 * Failures come back as strings that begin with the step they belong to, so a caller can print
 * them as they are. The body builders send nothing themselves.
 */
#include "testbed/hub/node_steps.hpp"

#include "platform/http/client.hpp"

namespace testbed::hub::steps {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
namespace installation = corvane_identity::installation;

// Folds a non-object, a missing member and a member of another type into the empty string, so
// callers have one case to test.
std::string member(const json::value& v, std::string_view name) {
  if (!v.is_object()) return {};
  const auto* m = v.as_object().if_contains(name);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

std::string form_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The loop variable is unsigned because std::isalnum is undefined for negative values, which
    // bytes from 0x80 up would be as a signed char.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += char(c);
    } else {
      // High nibble first: '/' is 0x2F, so 0x2F >> 4 picks '2', 0x2F & 15 picks 'F', and the
      // output is "%2F". A space becomes "%20", not '+'.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

asio::awaitable<JsonResult> device_start(const TrackerClient& client, const InstallationIdentity&) {
  co_return co_await client.device_start();
}

asio::awaitable<JsonResult> device_complete(const TrackerClient& client,
                                            const std::string& device_code) {
  co_return co_await client.device_complete(device_code);
}

asio::awaitable<std::expected<void, std::string>> approve(const TrackerClient& client,
                                                          const std::string& verify_url,
                                                          const std::string& user_code) {
  auto sent = co_await client.http_client().send(
      platform::http::Request::post(verify_url)
          .text("code=" + form_escape(user_code), "application/x-www-form-urlencoded"));
  if (!sent) co_return std::unexpected(sent.error().to_string());
  // Exactly 200 counts as approved; another success status or a redirect that reaches this point
  // is an error.
  if (sent->status() != 200)
    co_return std::unexpected("the approval page answered " + std::to_string(sent->status()));
  (void)co_await sent->text();
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<std::string, std::string>> enroll(
    TrackerClient& client, const InstallationIdentity& identity) {
  auto started = co_await device_start(client, identity);
  if (!started) co_return std::unexpected("device start: " + started.error().to_string());
  const auto code = member(*started, "deviceCode");
  // Asked before the approval on purpose: a hub that hands out a session here has skipped the
  // person's consent. The same code is completed again below, so this refusal must leave it
  // usable.
  auto early = co_await device_complete(client, code);
  // The refusal has to be the "pending" one. An error without an API cause is given a default
  // ApiFailure, so there is still a code to compare.
  if (early || early.error().cause_or(corvane_tracker_api::ApiFailure{}).code != "pending")
    co_return std::unexpected(std::string("the hub did not wait for the approval"));
  auto approved =
      co_await approve(client, member(*started, "verifyUrl"), member(*started, "userCode"));
  if (!approved) co_return std::unexpected("approval: " + approved.error());
  auto done = co_await device_complete(client, code);
  if (!done) co_return std::unexpected("device complete: " + done.error().to_string());
  const auto token = member(*done, "token");
  if (token.empty()) co_return std::unexpected(std::string("no token after the approval"));
  // Reached after all the checks, so a failed enrollment leaves the client's earlier session as it
  // was.
  client.set_session(token);
  co_return token;
}

// The peer id is derived from the identity's public key rather than passed in, so the two cannot
// disagree within one body.
json::object register_body(const InstallationIdentity& identity, std::vector<std::string> addresses,
                           std::vector<std::string> profiles, std::string runtime_build) {
  // Keeps the addresses array from being empty. Port 0 on the wildcard address names nothing a
  // peer could dial.
  if (addresses.empty()) addresses.emplace_back("/ip4/0.0.0.0/tcp/0");
  json::array a, p;
  for (auto& s : addresses) a.emplace_back(s);
  for (auto& s : profiles) p.emplace_back(s);
  return json::object{{"addresses", std::move(a)},
                      {"maxSlots", 1},
                      {"peerId", installation::peer_id_for(identity.public_key())},
                      {"profiles", std::move(p)},
                      {"runtime", json::object{{"build", runtime_build}, {"name", "llama.cpp"}}}};
}

// One free slot agrees with the maxSlots of 1 in register_body: the node reports itself wholly
// idle.
json::object heartbeat_body(const std::string& lease_id, const std::string& profile_id) {
  return json::object{{"activeProfiles", json::array{json::value(profile_id)}},
                      {"draining", false},
                      {"freeSlots", 1},
                      {"leaseId", lease_id},
                      {"queueMs", 0}};
}

// One figure fills both timings: 40 gives firstTokenMs 40 and totalMs 40, as if the answer ended
// with its first token.
json::object challenge_complete_body(const std::string& challenge_id, const std::string& lease_id,
                                     const std::string& profile_id, std::uint64_t ms) {
  return json::object{{"challengeId", challenge_id},
                      {"leaseId", lease_id},
                      {"profileId", profile_id},
                      {"timings", json::object{{"firstTokenMs", ms}, {"totalMs", ms}}}};
}

asio::awaitable<std::expected<std::string, std::string>> register_node(
    const TrackerClient& client, const InstallationIdentity& identity,
    std::vector<std::string> addresses, std::vector<std::string> profiles) {
  const std::string method = "POST", path = "/api/v1/peers/register";
  auto reply = co_await client.signed_json(
      method, path,
      register_body(identity, std::move(addresses), std::move(profiles), std::string(64, '0')));
  if (!reply) co_return std::unexpected("register: " + reply.error().to_string());
  auto lease_id = member(*reply, "leaseId");
  // A reply without the id is turned into an error here, so a caller that gets a value can pass it
  // on without testing for empty.
  if (lease_id.empty()) co_return std::unexpected(std::string("register: no leaseId"));
  co_return lease_id;
}

asio::awaitable<std::expected<std::string, std::string>> earn_lease(const TrackerClient& client,
                                                                    const std::string& lease_id,
                                                                    const std::string& profile_id) {
  // The order is fixed by the data: completing needs the challengeId from the start, and the lease
  // is asked for after the completion has succeeded. No model runs here; the timings reported are
  // a constant 40 ms.
  auto started = co_await client.challenge_start(lease_id, profile_id);
  if (!started) co_return std::unexpected("challenge start: " + started.error().to_string());
  auto completed = co_await client.challenge_complete(lease_id, profile_id,
                                                      member(*started, "challengeId"), 40, 40);
  if (!completed) co_return std::unexpected("challenge complete: " + completed.error().to_string());
  auto lease = co_await client.request_lease(lease_id, profile_id);
  if (!lease) co_return std::unexpected("lease: " + lease.error().to_string());
  co_return lease->token;
}

}  // namespace testbed::hub::steps
