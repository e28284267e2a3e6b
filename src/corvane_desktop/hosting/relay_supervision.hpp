#pragma once
// Relay supervision of a hosting session: which circuit relay the node reserves on (relay.addr,
// else the first relay the hub names), and the task that keeps the reservation, puts it in the
// relay slot and advertises the circuit address while it is alive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/hosting/listener_texts.hpp"
#include "corvane_desktop/hosting/serving_listener.hpp"
#include "corvane_node/serving.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"
#include "platform/error/error.hpp"

namespace corvane_node::relay_ticket_cache {
class RelayTicketCache;
}
namespace corvane_transport::relay_client {
class RelayReservation;
}

namespace corvane_desktop::hosting {

// The pause between reservation checks, and after every attempt. Tests shorten it; the program
// keeps this one.
inline constexpr std::chrono::milliseconds kRelayCheckPause{30'000};
// The transport's budget for the relay dial and the admission pre-flight of one attempt.
inline constexpr std::chrono::seconds kRelayReserveBudget{10};

// What the reservation supervisor owns until it ends; the configuration supervisor hands it on.
struct RelayReservationInputs {
  std::filesystem::path data_dir;  // loads the identity if it is not loaded yet
  std::string listener_addr;       // first entry of every published list
  corvane_node::serving::RelaySlot slot;
  AdvertisedSender advertised;
  std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> relay_tickets;
  platform::async::WatchReceiver<bool> stop;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::chrono::milliseconds pause = kRelayCheckPause;
  common::IdentityCache* identity = nullptr;  // null: the process-wide cell
};

// What the hosting switch hands the configuration supervisor.
struct RelayConfigInputs {
  RelayReservationInputs reservation;
  // The relay address the hub names in its heartbeat replies (written by the hub task).
  platform::async::WatchReceiver<std::optional<std::string>> relay_addr;
};

// The relay address relay.addr in `data_dir` names: its first line that is neither blank nor a
// "#" comment, trimmed. None when the file is missing, unreadable, not UTF-8 or names none.
std::optional<std::string> configured_relay_addr(const std::filesystem::path& data_dir);

// Chooses the relay once (relay.addr, else the hub's first relay address) and runs the
// reservation supervisor on it; ends with the stop signal, or when the hub task has gone before
// naming a relay.
boost::asio::awaitable<void> relay_config_supervisor(RelayConfigInputs inputs);
// The same as a task of its own on the shared run time.
platform::async::JoinHandle<void> spawn_relay_config_supervisor(RelayConfigInputs inputs);

// Keeps this node reserved on `relay_addr` until the stop signal turns true or its sender goes.
boost::asio::awaitable<void> relay_reservation_supervisor(std::string relay_addr,
                                                          RelayReservationInputs inputs);

// Why one reservation attempt failed; the display text is what the failure event carries.
struct RelayAttemptErrorSpec {
  enum class Kind : std::uint8_t {
    Identity,  // the identity's own text
    Backend,   // the transport backend's text
    Reserve,   // the reservation's own text
  };
  static constexpr platform::error::Text<Kind> table[] = {
      {Kind::Identity, texts::listener::kAttemptText},
      {Kind::Backend, texts::listener::kBackendFailed},
      {Kind::Reserve, texts::listener::kAttemptText},
  };
  static constexpr Kind detail_kinds[] = {Kind::Identity, Kind::Backend, Kind::Reserve};
};
using RelayAttemptError = platform::error::Error<RelayAttemptErrorSpec>;

// One reservation attempt on `relay_addr` with the ticket cache's ticket source.
boost::asio::awaitable<
    std::expected<corvane_transport::relay_client::RelayReservation, RelayAttemptError>>
reserve_relay_attempt(const std::string& relay_addr, const RelayReservationInputs& inputs);

}  // namespace corvane_desktop::hosting
