/*
 * Gets a lease token for one profile, from a cache slot when it can and from the hub otherwise. On
 * a cache miss earn_lease runs earn_afresh, which reads the lease id, times a chat request through
 * the gateway, reports that time in a challenge and then requests the lease, stopping at the first
 * step that fails. Each stop travels up as a Refusal inside std::expected, so earn_lease alone
 * logs it and turns it into none. The capacity class is stored once a challenge completes, the
 * lease only after every step succeeded.
 */
#include "corvane_desktop/presence/lease_earning.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_desktop/presence/texts.hpp"
#include "corvane_eligibility/lease.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/format/to_string.hpp"
#include "platform/http/client.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_desktop::presence {

using namespace corvane_desktop::common;
namespace {

namespace json = boost::json;
using corvane_telemetry::Level;

// Both values are in milliseconds. A lease earned by a call at 1,000,000 is kept until 1,300,000
// and reused while the clock is below 1,270,000, so a reused lease has more than 30 s of its kept
// time left.
constexpr std::int64_t kCacheLifetimeMs = 300'000;
constexpr std::int64_t kReuseMarginMs = 30'000;

// Why no lease came of it, logged once.
struct Refusal {
  // This is a view, so it must point at text that outlives the refusal, such as the constants in
  // texts; the detail is built at run time and therefore owned.
  std::string_view reason;
  std::string detail;
};

void log_refusal(const corvane_telemetry::Telemetry& telemetry, const Refusal& r) {
  telemetry.log(Level::Warn, texts::kEventLeaseEarn, {{"reason", r.reason}, {"detail", r.detail}});
}

// Walks nested objects one name at a time and gives null as soon as a level is missing or is not
// an object. The result points into `v`, so it must not be used after `v` is gone.
const json::value* path_of(const json::value& v, std::initializer_list<std::string_view> names) {
  const json::value* at = &v;
  for (auto name : names) {
    const auto* obj = at->if_object();
    at = obj ? obj->if_contains(name) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The reply text of the gateway's answer, or the refusal it stands for.
std::expected<void, Refusal> probe_reply_text(const json::value& reply) {
  const json::value* content = nullptr;
  if (const auto* choices = path_of(reply, {"choices"});
      choices && choices->is_array() && !choices->get_array().empty())
    content = path_of(choices->get_array()[0], {"message", "content"});
  // Only the presence of a string at choices[0].message.content counts, so an empty answer also
  // passes, and the text itself is not returned.
  if (content && content->is_string()) return {};
  const auto* code = path_of(reply, {"error", "code"});
  // An error code that is absent or not a string, for example a number, is reported with the
  // kNoChoices text instead.
  const std::string shown =
      code && code->is_string() ? std::string(code->get_string()) : std::string(texts::kNoChoices);
  return std::unexpected(
      Refusal{texts::kReasonChallengeEngine, fmt::format(texts::kGatewayError, shown)});
}

// One small chat request through the node's own gateway: the measured milliseconds.
boost::asio::awaitable<std::expected<std::uint64_t, Refusal>> probe_gateway(
    const std::string& gateway_addr, const std::string& profile_id) {
  // A steady clock keeps wall clock adjustments out of the measurement. It starts before the
  // client is built, so setup, the request, reading the body and parsing all count.
  const auto started = std::chrono::steady_clock::now();
  auto client = platform::http::Client::builder().timeout(std::chrono::seconds(60)).build();
  auto transport = [](std::string text) {
    return std::unexpected(
        Refusal{texts::kReasonChallengeEngine, fmt::format(texts::kGatewayTransport, text)});
  };
  if (!client) co_return transport(client.error().to_string());
  json::object body;
  // A limit of 8 tokens and no streaming keep the probe short and make the answer one JSON
  // document that can be parsed whole.
  body["max_tokens"] = 8;
  body["messages"] = json::array{json::object{{"content", texts::kProbePrompt}, {"role", "user"}}};
  body["model"] = profile_id;
  body["stream"] = false;
  body["temperature"] = 0.0;
  auto sent = co_await client->send(
      platform::http::Request::post(fmt::format(texts::kProbeUrl, gateway_addr)).json(body));
  if (!sent) co_return transport(sent.error().to_string());
  auto text = co_await sent->text();
  if (!text) co_return transport(text.error().to_string());
  auto reply = platform::json::parse(*text);
  if (!reply) {
    co_return std::unexpected(Refusal{texts::kReasonChallengeEngine,
                                      fmt::format(texts::kGatewayBody, reply.error().to_string())});
  }
  // The cast drops fractions, so 1234.9 ms is reported as 1234. The time is taken before the reply
  // is judged, but is returned only if the reply passes.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (auto ok = probe_reply_text(*reply); !ok) co_return std::unexpected(ok.error());
  co_return static_cast<std::uint64_t>(elapsed.count());
}

std::optional<std::string> text_member(const json::value& v, std::string_view name) {
  const auto* m = path_of(v, {name});
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// The lease's own expiry in unix milliseconds, when the token reads as a lease.
std::optional<std::int64_t> own_expiry_ms(const std::string& token) {
  auto lease = corvane_eligibility::lease::EligibilityLease::from_wire(token);
  if (!lease) return std::nullopt;
  auto at = corvane_eligibility::lease::parse_rfc3339(lease->expires_at);
  if (!at) return std::nullopt;
  // Seconds become milliseconds to match `now_ms`: 1,300 s gives 1,300,000. A token that cannot be
  // read gives none above, and the caller then relies on the fixed cache lifetime alone.
  return at->unix_seconds * 1000;
}

// Every step after the cache: the token, or why there is none.
boost::asio::awaitable<std::expected<std::string, Refusal>> earn_afresh(
    const LeaseContext& context, std::string hub, std::filesystem::path data_dir,
    std::string gateway_addr, std::string profile_id) {
  auto stored = read_small_file(data_dir / texts::kLeaseIdFile, 64 * 1024);
  if (!stored)
    co_return std::unexpected(
        Refusal{texts::kReasonNoLeaseId, std::string(texts::kLeaseIdMissing)});
  // Trimming lets the file end in a newline without that becoming part of the id; a file holding
  // only white space gets its own refusal below.
  const std::string lease_id(corvane_telemetry::white_space::trim(*stored));
  if (lease_id.empty())
    co_return std::unexpected(Refusal{texts::kReasonNoLeaseId, std::string(texts::kLeaseIdEmpty)});

  // The client is built before the probe, so a failure here costs no chat request.
  auto client = co_await tracker_client(hub, data_dir, context.telemetry, *context.identity);
  if (!client)
    co_return std::unexpected(Refusal{texts::kReasonTrackerClient, client.error().to_string()});

  // The probe runs before the challenge is opened, so a gateway that does not answer leaves no
  // challenge started at the hub.
  auto probe_ms = co_await probe_gateway(gateway_addr, profile_id);
  if (!probe_ms) co_return std::unexpected(probe_ms.error());

  auto refused = [](std::string detail) {
    return std::unexpected(Refusal{texts::kReasonChallengeRefused, std::move(detail)});
  };
  auto started = co_await (*client)->challenge_start(lease_id, profile_id);
  if (!started) co_return refused(started.error().to_string());
  auto challenge_id = text_member(*started, texts::kMemberChallengeId);
  if (!challenge_id) co_return refused(std::string(texts::kNoChallengeId));
  auto completed = co_await (*client)->challenge_complete(lease_id, profile_id, *challenge_id,
                                                          *probe_ms, *probe_ms);
  if (!completed) co_return refused(completed.error().to_string());
  // Named: GCC 12 mishandles a temporary built inside a co_await expression.
  auto capacity_class = text_member(*completed, texts::kMemberCapacityClass);
  // Stored before the lease request, so the class stays known even if the lease is denied. A reply
  // without the member stores none and so clears the earlier class.
  co_await context.slots->keep_capacity_class(std::move(capacity_class));

  auto issued = co_await (*client)->request_lease(lease_id, profile_id);
  if (!issued)
    co_return std::unexpected(Refusal{texts::kReasonLeaseDenied, issued.error().to_string()});
  context.telemetry->log(Level::Info, texts::kEventLeaseEarned,
                       {{"profile", profile_id}, {"challenge_ms", std::to_string(*probe_ms)}});
  co_return std::move(issued->token);
}

}  // namespace

boost::asio::awaitable<std::optional<CachedLease>> MemoryLeaseSlots::cached_lease() {
  // A std::mutex must be unlocked by the thread that locked it, so none of these coroutines may
  // suspend while holding the guard. The lease is copied out before the lock is released.
  std::lock_guard lock(mutex_);
  co_return lease_;
}

boost::asio::awaitable<void> MemoryLeaseSlots::keep_lease(CachedLease lease) {
  std::lock_guard lock(mutex_);
  // There is a single slot, so a lease for another profile replaces the one held before.
  lease_ = std::move(lease);
  co_return;
}

boost::asio::awaitable<void> MemoryLeaseSlots::keep_capacity_class(std::optional<std::string> capacity_class) {
  std::lock_guard lock(mutex_);
  capacity_class_ = std::move(capacity_class);
  co_return;
}

std::optional<std::string> MemoryLeaseSlots::capacity_class() const {
  std::lock_guard lock(mutex_);
  return capacity_class_;
}

// The strings and the path are taken by value because the coroutine may outlive the caller's own
// variables across its suspensions.
boost::asio::awaitable<std::optional<std::string>> earn_lease(LeaseContext context, std::string hub,
                                                              std::filesystem::path data_dir,
                                                              std::string gateway_addr,
                                                              std::string profile_id,
                                                              std::uint64_t now_ms) {
  const auto now = static_cast<std::int64_t>(now_ms);
  const auto cached = co_await context.slots->cached_lease();
  if (cached && cached->profile_id == profile_id && cached->expires_at_ms > now + kReuseMarginMs)
    co_return cached->lease;
  // The profile id is copied rather than moved because the cache entry below still needs it.
  auto earned = co_await earn_afresh(context, std::move(hub), std::move(data_dir),
                                     std::move(gateway_addr), profile_id);
  if (!earned) {
    // A refusal leaves the slot as it was, without storing anything in its place.
    log_refusal(*context.telemetry, earned.error());
    co_return std::nullopt;
  }
  // Never kept past the lease's own expiry: a lease the hub issued short is not handed out
  // after it lapsed.
  std::int64_t expires = now + kCacheLifetimeMs;
  // With `now` at 1,000,000 and an own expiry of 1,100,000 the entry ends at 1,100,000, not
  // 1,300,000, and is reused only below 1,070,000. As `now` dates from the start of the call, time
  // spent earning shortens the reuse.
  if (auto own = own_expiry_ms(*earned)) expires = std::min(expires, *own);
  // The token is copied into the entry because the original is still to be moved out to the
  // caller.
  CachedLease kept{profile_id, *earned, expires};
  co_await context.slots->keep_lease(std::move(kept));
  co_return std::move(*earned);
}

}  // namespace corvane_desktop::presence
