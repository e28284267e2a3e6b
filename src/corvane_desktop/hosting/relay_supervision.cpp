#include "corvane_desktop/hosting/relay_supervision.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/common/settings_files.hpp"
#include "corvane_desktop/hosting/listener_texts.hpp"
#include "corvane_node/relay_ticket_cache.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_transport/relay_client.hpp"
#include "corvane_transport/relay_texts.hpp"
#include "corvane_transport/relay_wire.hpp"
#include "platform/async/timeout.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/format/to_string.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;

namespace asio = boost::asio;
namespace lt = texts::listener;
using corvane_transport::libp2p_backend::Libp2pTransport;
using corvane_transport::relay_client::RelayReservation;
using platform::async::Closed;
using platform::async::WatchReceiver;

namespace {

// relay.addr is a line or two the operator wrote; anything larger is no relay address.
constexpr std::size_t kRelayFileLimit = 1024 * 1024;

bool stopped(const WatchReceiver<bool>& stop) {
  return stop.sender_gone() || stop.get();
}

template <typename T>
asio::awaitable<void> note_change(WatchReceiver<T>* rx,
                                  std::optional<std::expected<void, Closed>>* out) {
  out->emplace(co_await rx->changed());
}

// Waits until either watch changes (or loses its last sender); each result is set when that
// watch's wait finished.
struct Changes {
  std::optional<std::expected<void, Closed>> relay;
  std::optional<std::expected<void, Closed>> stop;
};

template <typename T>
asio::awaitable<void> first_change(WatchReceiver<T>& relay, WatchReceiver<bool>& stop,
                                   Changes& out) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, note_change(&relay, &out.relay), asio::deferred),
      asio::co_spawn(ex, note_change(&stop, &out.stop), asio::deferred));
  auto [order, relay_error, stop_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The loser ends cancelled; only a failure of the one that finished matters.
  const auto& first_error = order[0] == 0 ? relay_error : stop_error;
  if (first_error) std::rethrow_exception(first_error);
}

asio::awaitable<bool> holds_live(const corvane_node::serving::RelaySlot& slot) {
  auto held = co_await slot.held()->lock();
  co_return held->has_value() && (*held)->alive();
}

// The relay turned the reservation down for want of an admission ticket.
bool refused_without_ticket(const RelayAttemptError& error) {
  const auto refused = fmt::format(
      corvane_transport::relay_texts::kRefusedReservation,
      corvane_transport::relay_wire::status_name(corvane_transport::relay_wire::kPermissionDenied));
  return error.to_string().ends_with(refused);
}

// Until the hub task has stored a ticket, the stop signal changes, or `pause` is over. The
// first heartbeat brings the first ticket; waiting for it spares a refused attempt and a whole
// pause before the reservation.
asio::awaitable<void> until_ticket(const RelayReservationInputs& inputs) {
  auto held = inputs.relay_tickets->held();
  auto stop = inputs.stop;
  auto wait = [&]() -> asio::awaitable<void> {
    while (!inputs.relay_tickets->current() && !stopped(stop)) {
      Changes woke;
      co_await first_change(held, stop, woke);
      if (woke.stop) co_return;
      if (woke.relay && !*woke.relay) co_return;
    }
  };
  (void)co_await platform::async::with_timeout(inputs.pause, wait());
}

}  // namespace

std::optional<std::string> configured_relay_addr(const std::filesystem::path& data_dir) {
  auto text = read_small_file(data_dir / lt::kRelayAddrFile, kRelayFileLimit);
  if (!text || !platform::codec::utf8::is_valid(*text)) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = corvane_telemetry::white_space::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    return std::string(line);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<RelayReservation, RelayAttemptError>> reserve_relay_attempt(
    const std::string& relay_addr, const RelayReservationInputs& inputs) {
  using Kind = RelayAttemptError::Kind;
  IdentityCache& cache = inputs.identity ? *inputs.identity : identity_cache();
  auto id = cache.get(inputs.data_dir, *inputs.telemetry);
  if (!id)
    co_return std::unexpected(RelayAttemptError::make<Kind::Identity>(id.error().to_string()));
  auto transport =
      Libp2pTransport::create(platform::crypto::Ed25519SigningKey::from_seed(id->seed_bytes()));
  if (!transport) {
    co_return std::unexpected(
        RelayAttemptError::make<Kind::Backend>(transport.error().to_string()));
  }
  // The pre-flight and every renewal of this reservation present the ticket the hub task
  // stored last.
  transport->set_relay_ticket_source(inputs.relay_tickets
                                         ? inputs.relay_tickets->ticket_source()
                                         : corvane_transport::libp2p_backend::no_ticket_source());
  auto reserved = co_await transport->reserve_relay(relay_addr, kRelayReserveBudget);
  if (!reserved) {
    co_return std::unexpected(RelayAttemptError::make<Kind::Reserve>(reserved.error().to_string()));
  }
  co_return std::move(*reserved);
}

asio::awaitable<void> relay_reservation_supervisor(std::string relay_addr,
                                                   RelayReservationInputs inputs) {
  std::uint32_t failures = 0;
  for (;;) {
    const bool live = co_await holds_live(inputs.slot);
    if (live) {
      auto circuit = co_await inputs.slot.circuit_addr();
      set_advertised_addrs(inputs.advertised, inputs.listener_addr, circuit);
    } else {
      // A circuit address that was advertised goes before the new attempt.
      set_advertised_addrs(inputs.advertised, inputs.listener_addr, std::nullopt);
      const bool had_ticket = inputs.relay_tickets && inputs.relay_tickets->current();
      auto reserved = co_await reserve_relay_attempt(relay_addr, inputs);
      if (!reserved && !had_ticket && inputs.relay_tickets &&
          refused_without_ticket(reserved.error())) {
        // Not a failure yet: the hub has not handed out a ticket. Try again once it has.
        co_await until_ticket(inputs);
        if (stopped(inputs.stop)) co_return;
        continue;
      }
      if (reserved) {
        failures = 0;
        const std::array<std::pair<std::string, std::string>, 1> fields{
            {{"addr", reserved->circuit_address()}}};
        log_event(*inputs.telemetry, "info", lt::kBoundEvent, fields);
        co_await inputs.slot.put(std::move(*reserved));
        auto circuit = co_await inputs.slot.circuit_addr();
        set_advertised_addrs(inputs.advertised, inputs.listener_addr, circuit);
      } else {
        ++failures;
        if (failures == 1 || failures % 20 == 0) {
          const std::array<std::pair<std::string, std::string>, 3> fields{
              {{"phase", std::string(lt::kPhaseRelayReserve)},
               {"error", reserved.error().to_string()},
               {"attempt", std::to_string(failures)}}};
          log_event(*inputs.telemetry, "warn", lt::kErrorEvent, fields);
        }
      }
    }
    // The stop signal counts only here: an attempt in progress runs to its end first.
    if (stopped(inputs.stop)) co_return;
    auto woke = co_await platform::async::with_timeout(inputs.pause, inputs.stop.changed());
    if (woke && (!*woke || stopped(inputs.stop))) co_return;
  }
}

asio::awaitable<void> relay_config_supervisor(RelayConfigInputs inputs) {
  if (auto configured = configured_relay_addr(inputs.reservation.data_dir)) {
    co_await relay_reservation_supervisor(std::move(*configured), std::move(inputs.reservation));
    co_return;
  }
  auto& stop = inputs.reservation.stop;
  for (;;) {
    if (stopped(stop)) co_return;
    // A relay the hub named before this task started counts as well.
    if (auto named = inputs.relay_addr.get()) {
      co_await relay_reservation_supervisor(std::move(*named), std::move(inputs.reservation));
      co_return;
    }
    Changes woke;
    co_await first_change(inputs.relay_addr, stop, woke);
    if (woke.stop && (!*woke.stop || stopped(stop))) co_return;
    // The hub task has gone without naming a relay: none will come in this session.
    if (woke.relay && !*woke.relay && !inputs.relay_addr.get()) co_return;
  }
}

platform::async::JoinHandle<void> spawn_relay_config_supervisor(RelayConfigInputs inputs) {
  return platform::async::spawn(relay_config_supervisor(std::move(inputs)));
}

}  // namespace corvane_desktop::hosting
