/*
 * Keeps a hosting installation known to the hub, one cycle at a time, until it is told to stop. A
 * cycle does the next thing still missing: ask for a device code, check its approval, register the
 * node, or send a heartbeat under the lease id the registration gave. Failures do not leave the
 * loop; they clear the state that failed, so a later cycle starts again from the step before.
 * Between cycles the loop sleeps, but listens for the stop signal and for new addresses. Heartbeat
 * replies flow out through the ticket cache and the standing and relay address watches.
 */
#include "corvane_desktop/presence/presence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdio>
#include <exception>

#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_desktop/presence/texts.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/error.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_desktop::presence {

using namespace corvane_desktop::common;
namespace {

namespace json = boost::json;
using corvane_telemetry::Level;
using corvane_tracker_api::TrackerError;

// The detail is compared with 401 and 403 only for an Api error, so a network failure does not
// cost the installation its session.
bool refused_session(const TrackerError& e) {
  return e.kind() == TrackerError::Kind::Api && (e.detail() == 401 || e.detail() == 403);
}

// One object serves one task and its methods run one after another in that coroutine, so the
// fields need no lock. An empty lease_id_ is what asks the next cycle with a session to register.
class PresenceLoop {
 public:
  // The other members read from in_, not from the moved-from parameter, so in_ has to stay
  // declared first.
  explicit PresenceLoop(HubPresenceInputs in)
      : in_(std::move(in)),
        ctx_{in_.client, in_.enrollment, in_.telemetry, in_.data_dir},
        peer_id_(corvane_identity::installation::peer_id_for(in_.client->identity().public_key())),
        runtime_{{"build", in_.runtime_build}, {"name", texts::kRuntimeName}} {}

  boost::asio::awaitable<void> run() {
    for (;;) {
      if (in_.stop.get()) co_return;
      co_await cycle();
      const bool stopped = co_await pause_interrupted();
      if (stopped) co_return;
    }
  }

 private:
  boost::asio::awaitable<void> cycle() {
    if (!in_.client->session()) {
      // A cycle takes a single enrollment step. An approval that yields a session lets the same
      // cycle go on to register.
      if (enroll_.device_code) {
        const bool approved = co_await approval_check_step(ctx_, enroll_);
        if (approved) lease_id_.reset();
      } else {
        co_await device_start_step(ctx_, enroll_);
      }
    }
    // New addresses mean a new registration.
    if (auto changed = in_.advertised.has_changed(); addresses_changed_ || (changed && *changed)) {
      // The mark comes before the read below: a list sent in between is registered now and
      // reported as changed once more, where the opposite order could lose it.
      in_.advertised.mark_unchanged();
      addresses_changed_ = false;
      lease_id_.reset();
    }
    auto addresses = in_.advertised.get();
    if (addresses.empty()) addresses.emplace_back(texts::kNoAddress);
    // Without a session there is nothing to register with. An address change consumed above is not
    // lost, since registering reads the current list.
    if (!in_.client->session()) co_return;
    if (!lease_id_) {
      co_await register_node(std::move(addresses));
    } else {
      co_await send_heartbeat();
    }
  }

  boost::asio::awaitable<void> register_node(std::vector<std::string> addresses) {
    std::vector<std::string> profiles(1, in_.served_profile_id);
    // The extra profile may equal the served one, which is then listed once.
    if (in_.extra_profile_id && *in_.extra_profile_id != in_.served_profile_id)
      profiles.push_back(*in_.extra_profile_id);
    auto reply = co_await in_.client->register_peer(peer_id_, std::move(addresses),
                                                    std::move(profiles), 1, runtime_);
    if (reply) {
      const auto* obj = reply->if_object();
      const json::value* id = obj ? obj->if_contains(texts::kMemberLeaseId) : nullptr;
      // A reply without a string lease id leaves lease_id_ empty, so the next cycle registers
      // again.
      if (id && id->is_string()) {
        lease_id_ = std::string(id->get_string());
        // A lease id that cannot be stored only keeps lease earning from using it.
        (void)write_owner_only(in_.data_dir, texts::kLeaseIdFile, *lease_id_);
      }
      co_return;
    }
    const auto& error = reply.error();
    const auto text = error.to_string();
    // count_failure picks the failures that reach the log; stderr below gets each failed
    // registration.
    if (enroll_.count_failure()) {
      in_.telemetry->log(Level::Warn, texts::kEventRosterError,
                         {{"error", text}, {"attempt", std::to_string(enroll_.failure_count)}});
    }
    if (refused_session(error)) {
      forget_refused_session();
      co_await write_view(in_.enrollment, EnrollmentView::enrolling());
    }
    std::fputs(fmt::format(texts::kRosterStderr, text).c_str(), stderr);
  }

  // The hub no longer takes this session: nothing of it is sent again, by this task or by the
  // next launch, and the registration that went with it is not offered for lease earning.
  void forget_refused_session() {
    // Taken before clear_session, because the stored token is compared with it below.
    const auto refused = in_.client->session();
    in_.client->clear_session();
    std::error_code ignored;
    const auto token_file = in_.data_dir / texts::kSessionTokenFile;
    // The file goes only if it still holds the refused token, so a different token stored
    // meanwhile survives.
    if (auto stored = read_small_file(token_file, 64 * 1024);
        stored && refused && corvane_telemetry::white_space::trim(*stored) == *refused)
      std::filesystem::remove(token_file, ignored);
    std::filesystem::remove(in_.data_dir / texts::kLeaseIdFile, ignored);
  }

  boost::asio::awaitable<void> send_heartbeat() {
    std::vector<std::string> active(1, in_.served_profile_id);
    auto beat = co_await in_.client->heartbeat(*lease_id_, std::move(active), 1, 0, false);
    if (!beat) {
      // Registering again is the cure; the failure is still worth a line now and then.
      lease_id_.reset();
      ++heartbeat_failures_;
      // The count is not reset by a good heartbeat: failures 1, 20, 40 and so on over the task's
      // life are logged.
      if (heartbeat_failures_ == 1 || heartbeat_failures_ % 20 == 0) {
        in_.telemetry->log(Level::Warn, texts::kEventHeartbeatError,
                           {{"error", beat.error().to_string()},
                            {"attempt", std::to_string(heartbeat_failures_)}});
      }
      co_return;
    }
    if (in_.relay_tickets) (void)in_.relay_tickets->store(beat->relay_ticket);
    // Sent for each good heartbeat, so a reply without a standing clears the last one.
    in_.standing.send(beat->standing);
    if (auto addr = accepted_relay_addr(beat->relay_addr)) {
      // An unchanged address wakes nobody, and an unacceptable one leaves the last good address in
      // place.
      const bool differs = *in_.relay_addr.borrow() != addr;
      if (differs && in_.relay_addr.receiver_count() > 0) in_.relay_addr.send(std::move(addr));
    }
  }

  // The pause, cut short by any new value of the stop signal or its sender going away (true),
  // and by new addresses (false): a circuit address won after a heartbeat is registered then,
  // not a whole pause later.
  boost::asio::awaitable<bool> pause_interrupted() {
    const auto pause = enroll_.quick_next ? in_.pauses.quick : in_.pauses.regular;
    // The quick pause is used once per request for it.
    enroll_.quick_next = false;
    // With the address sender gone, waiting on that watch would end the pauses at once, so only
    // the stop signal is awaited.
    if (in_.advertised.sender_gone()) {
      auto woke = co_await platform::async::with_timeout(pause, in_.stop.changed());
      co_return woke.has_value();
    }
    Woken woken;
    auto waiting = first_of(woken);
    auto woke = co_await platform::async::with_timeout(pause, std::move(waiting));
    if (!woke) co_return false;
    if (woken.stop) co_return true;
    // The wait has already taken note of the change, so has_changed may not report it again; this
    // flag carries it to the next cycle. A closed address watch leaves it false.
    addresses_changed_ = woken.addresses && *woken.addresses;
    co_return false;
  }

  struct Woken {
    std::optional<std::expected<void, platform::async::Closed>> stop;
    std::optional<std::expected<void, platform::async::Closed>> addresses;
  };
  // The pointers stay valid because the parallel group completes only after both waits have ended,
  // the loser by cancellation.
  template <typename T>
  static boost::asio::awaitable<void> note(
      platform::async::WatchReceiver<T>* rx,
      std::optional<std::expected<void, platform::async::Closed>>* out) {
    auto changed = co_await rx->changed();
    out->emplace(changed);
  }
  // Until the stop signal or the addresses change; `woken` says which.
  boost::asio::awaitable<void> first_of(Woken& woken) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, note(&in_.stop, &woken.stop), asio::deferred),
        asio::co_spawn(ex, note(&in_.advertised, &woken.addresses), asio::deferred));
    auto [order, stop_error, addresses_error] = co_await std::move(group).async_wait(
        asio::experimental::wait_for_one(), asio::use_awaitable);
    // Only the first to finish counts: if order[0] is 1, the stop wait's cancellation error is
    // ignored.
    const auto& first_error = order[0] == 0 ? stop_error : addresses_error;
    if (first_error) std::rethrow_exception(first_error);
  }

  HubPresenceInputs in_;
  EnrollmentContext ctx_;
  EnrollmentState enroll_;
  std::string peer_id_;
  json::object runtime_;
  std::optional<std::string> lease_id_;
  bool addresses_changed_ = false;  // seen by the pause's wait, not yet registered
  std::uint32_t heartbeat_failures_ = 0;
};

}  // namespace

std::optional<std::string> accepted_relay_addr(std::string_view text) {
  const auto trimmed = corvane_telemetry::white_space::trim(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  // Steps by code point, not by byte, so that a two-byte no-break space inside the address is
  // found too.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto at = platform::codec::utf8::step(trimmed, pos);
    if (corvane_telemetry::white_space::is_white_space(at.code_point)) return std::nullopt;
    pos += at.length;
  }
  return std::string(trimmed);
}

boost::asio::awaitable<void> hub_presence_task(HubPresenceInputs inputs) {
  // The loop lives in this coroutine's frame, which keeps it in place while run() is suspended.
  PresenceLoop loop(std::move(inputs));
  co_await loop.run();
}

platform::async::JoinHandle<void> spawn_hub_presence(HubPresenceInputs inputs) {
  return platform::async::spawn(hub_presence_task(std::move(inputs)));
}

}  // namespace corvane_desktop::presence
