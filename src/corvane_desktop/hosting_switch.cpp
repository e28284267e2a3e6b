// The hosting switch over the desktop state. The start hands each step's results to the sink
// below, which keeps them until the node runs and then writes them under the state's mutex at
// once; the switch lock of the state keeps two switches from interleaving.
#include "corvane_desktop/hosting_switch.hpp"

#include <boost/json/object.hpp>

#include "corvane_desktop/common/node_log.hpp"
#include "corvane_desktop/hosting/start.hpp"
#include "corvane_desktop/hosting/texts.hpp"
#include "corvane_desktop/model_commands.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_desktop::app {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ht = hosting::texts;
using boost::asio::awaitable;

namespace {

json::value hosting_word(bool on) { return json::object{{"hosting", on}}; }

// Each step's results, kept here until the node runs and then written into Inner under one
// lock, so the status poll never shows half a session (a plane, a listener, a family status
// with `running` false), and a start that fails drops them all with the sink: the family
// engine, the plane and the ticket cache go with it.
class StateStartSink final : public hosting::StartSink {
 public:
  StateStartSink(DesktopState& state, fs::path data_dir) : state_(state), data_dir_(std::move(data_dir)) {}

  // The assistant plane for the hosted model; a cloud profile's plane asks only with consent.
  awaitable<void> node_up(const std::string& gateway_addr, const std::string& profile_id,
                          bool cloud) override {
    staged_.assistant = corvane_node::advisory::Plane::spawn(
        data_dir_, corvane_node::advisory::LocalGateway{gateway_addr, profile_id, cloud});
    co_return;
  }
  awaitable<void> tickets_opened(
      std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> tickets) override {
    staged_.tickets = std::move(tickets);
    co_return;
  }
  awaitable<void> channels_opened(
      platform::async::WatchReceiver<std::optional<std::string>> relay_addr,
      platform::async::WatchReceiver<std::optional<corvane_tracker_api::Standing>> standing) override {
    staged_.relay_addr = std::move(relay_addr);
    staged_.standing = std::move(standing);
    co_return;
  }
  awaitable<void> listening(const std::string& listener_addr) override {
    staged_.listen_addr = listener_addr;
    co_return;
  }
  awaitable<void> family_composed(const hosting::FamilyComposition& composed) override {
    // This fills the outer optional even when the composition has no label, and running() then
    // overwrites the old label with an empty one. After family_off() alone the outer optional
    // stays empty and Inner keeps its label.
    staged_.governor_label = composed.status.governor_label;
    staged_.family_status = std::make_shared<hosting::FamilyStatus>(composed.status);
    staged_.family_engine = composed.engine;
    co_return;
  }
  awaitable<void> family_off(hosting::FamilyStatus status) override {
    staged_.family_status = std::make_shared<hosting::FamilyStatus>(std::move(status));
    co_return;
  }
  awaitable<void> running(std::shared_ptr<hosting::RunningNode> node, const std::string& profile_id,
                          hosting::HostedModelFile model_file) override {
    auto staged = std::move(staged_);
    auto inner = co_await state_.inner.lock();
    if (staged.assistant) {
      inner->assistant = std::move(staged.assistant->plane);
      inner->assistant_gap = std::move(staged.assistant->gap);
    }
    inner->relay_tickets = std::move(staged.tickets);
    inner->relay_addr_rx = std::move(staged.relay_addr);
    inner->standing_rx = std::move(staged.standing);
    // The pool has no staged value; it is emptied in the same write, so none from before this
    // session carries over.
    inner->remote_pool.reset();
    inner->listen_addr = std::move(staged.listen_addr);
    if (staged.governor_label) inner->governor_label = std::move(*staged.governor_label);
    inner->family_status = std::move(staged.family_status);
    inner->family_engine = std::move(staged.family_engine);
    inner->profile_id = profile_id;
    inner->artifact = std::move(model_file);
    inner->running_node = std::move(node);
  }
  // The old side profile can be cleared because set_hosting_inner copied it into the start's
  // inputs beforehand; side_serving() later writes the one being served. A missing cloud label
  // leaves the present one untouched.
  awaitable<void> serving_label(std::optional<std::string> cloud_label) override {
    auto inner = co_await state_.inner.lock();
    inner->cloud_side_profile.reset();
    if (cloud_label) inner->cloud_label = std::move(cloud_label);
  }
  // Read from Inner afresh rather than from the start's inputs, so a tracker or pairing setting
  // changed while the start was under way is picked up.
  awaitable<std::optional<hosting::SideServeSettings>> side_serve_settings() override {
    auto inner = co_await state_.inner.lock();
    co_return hosting::SideServeSettings{inner->data_dir, inner->tracker, inner->allow_swarm_pairing};
  }
  awaitable<void> side_serving(const std::string& profile_id) override {
    auto inner = co_await state_.inner.lock();
    inner->cloud_side_profile = profile_id;
  }
  // Only the label goes: the side profile stays in Inner, where the next start reads it as an
  // input.
  awaitable<void> side_serve_ended() override {
    auto inner = co_await state_.inner.lock();
    inner->cloud_label.reset();
  }

 private:
  // The hosting fields of Inner as the start has built them so far.
  struct Staged {
    std::optional<corvane_node::advisory::Spawned> assistant;
    std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache> tickets;
    std::optional<platform::async::WatchReceiver<std::optional<std::string>>> relay_addr;
    std::optional<platform::async::WatchReceiver<std::optional<corvane_tracker_api::Standing>>>
        standing;
    std::optional<std::string> listen_addr;
    std::optional<std::optional<std::string>> governor_label;  // none: composition did not run
    std::shared_ptr<hosting::FamilyStatus> family_status;
    std::shared_ptr<corvane_node::verifydrafts::FamilyEngineSource> family_engine;
  };

  DesktopState& state_;
  fs::path data_dir_;
  Staged staged_;
};

// Runs under the switch lock its caller holds. The state's mutex is taken three times for short
// steps and let go during the record removal and the node's stop, so status calls are answered
// meanwhile.
awaitable<HostingResult> stop_hosting(DesktopState& state) {
  fs::path data_dir;
  {
    auto inner = co_await state.inner.lock();
    data_dir = inner->data_dir;
  }
  // The user's "off" is kept before the status says it and before the node's slow stop: a
  // program that ends during the stop must not resume hosting at its next start.
  auto forget = [&] {
    hosting::hosting_autostart_marker_remove(data_dir);
    hosting::hosting_autostart_db_set(data_dir, false);
  };
  co_await platform::async::blocking(std::move(forget));
  std::shared_ptr<hosting::RunningNode> running;
  {
    auto inner = co_await state.inner.lock();
    // Moving the pointer out leaves null in Inner, so from here the state shows no node although
    // the stop has yet to begin; the local pointer keeps the node alive until then.
    running = std::move(inner->running_node);
  }
  // With no node running only the stop is skipped: the fields below are cleared all the same, so
  // switching off twice gives the same answer.
  if (running) co_await hosting::stop_running_node(std::move(running));
  auto inner = co_await state.inner.lock();
  forget_session(*inner);
  // forget_session() keeps the side profile for a next start; switching off drops it as well.
  inner->cloud_side_profile.reset();
  co_return hosting_word(false);
}

}  // namespace

// The caller must hold the state's mutex, as nothing here locks. running_node is left alone and
// has to be taken out separately, as stop_hosting() does first.
void forget_session(Inner& inner) {
  inner.cloud_label.reset();
  inner.listen_addr.reset();
  inner.family_status.reset();
  inner.relay_tickets.reset();
  inner.relay_addr_rx.reset();
  inner.standing_rx.reset();
  inner.remote_pool.reset();
  inner.assistant.reset();
  inner.assistant_gap = std::string(texts::kGapNotHosting);
  inner.family_engine.reset();
}

awaitable<HostingResult> set_hosting_inner(platform::shell::AppHandle app, std::shared_ptr<DesktopState> state,
                                           bool on, HostingPlaces places) {
  // Held until this coroutine ends, through the whole start or stop. A second "on" that arrives
  // during a start waits here, and once that start has succeeded it finds the node running and
  // gets {"hosting": true}.
  auto switching = co_await state->hosting_switch.lock();
  if (!on) co_return co_await stop_hosting(*state);
  hosting::StartInputs in;
  {
    auto inner = co_await state->inner.lock();
    // Checked before the running node, so without consent even a state that already hosts answers
    // with the error. Switching off has returned earlier and needs no consent.
    if (!inner->privacy_accepted)
      co_return std::unexpected(
          hosting::HostingError::make<hosting::HostingError::Kind::NoConsent>());
    if (inner->hosting()) co_return hosting_word(true);
    in.data_dir = inner->data_dir;
    in.tracker = inner->tracker;
    in.profile_id = inner->profile_id;
    in.side_profile = inner->cloud_side_profile;
    in.allow_swarm_pairing = inner->allow_swarm_pairing;
    in.allow_content_carriage = inner->allow_content_carriage;
  }
  in.model_hub = state->model_hub;
  in.engines = places.engines ? *places.engines : engine_dirs(app);
  in.telemetry = state->telemetry;
  in.identity = state->identity;
  in.hub_identity = places.hub_identity;
  in.threads = places.engine_threads;
  if (places.gateway_port) in.gateway_port = *places.gateway_port;
  // Captures by value, so the shared pointer keeps the state alive for as long as the start holds
  // this function.
  in.hardware = [app, state]() { return hardware_of(app, *state); };
  // Built before `in` is moved away below, since it copies data_dir from it. It must live until
  // the awaited start ends, which is why it sits in this frame.
  StateStartSink sink(*state, in.data_dir);
  auto starting = hosting::start_hosting(std::move(in), sink, places.observer);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::move(started->result);
}

boost::asio::awaitable<void> hosting_resume_supervisor(platform::shell::AppHandle app,
                                                       ResumeSchedule schedule,
                                                       HostingPlaces places) {
  const std::size_t tries = schedule.delays.size();
  for (std::size_t n = 1; n <= tries; ++n) {
    co_await platform::async::sleep_for(schedule.delays[n - 1]);
    // Looked up again after each pause, the longest being 30 minutes by default; when the state is
    // gone the supervisor ends.
    auto state = app ? app->state<DesktopState>() : nullptr;
    if (!state) co_return;
    fs::path data_dir;
    {
      auto inner = co_await state->inner.lock();
      if (inner->hosting()) co_return;
      data_dir = inner->data_dir;
    }
    // The marker alone is enough and spares opening the store. Both records are read anew on each
    // try, so switching off during a pause, which removes them, ends the supervisor at its next
    // turn.
    if (!hosting::hosting_autostart_marker_present(data_dir)) {
      auto read_flag = [&] { return hosting::hosting_autostart_db_get(data_dir); };
      auto flag = co_await platform::async::blocking(std::move(read_flag));
      // An unreadable flag counts as off: no log line and no further try.
      if (!flag || !*flag) co_return;
    }
    // A node started by another switch since the check above makes this answer {"hosting": true},
    // which counts as resumed. `places` is copied, not moved, as later tries need it.
    auto result = co_await set_hosting_inner(app, state, true, places);
    const auto& telemetry = *state->telemetry;
    if (result) {
      const std::pair<std::string, std::string> fields[] = {{"outcome", std::string(ht::kResumed)},
                                                            {"attempt", std::to_string(n)}};
      common::log_event(telemetry, "info", ht::kEventAutostart, fields);
      co_return;
    }
    // Every kind of failure is retried, a missing consent too. With five delays, tries 1 to 4 log
    // a scheduled retry at info level and try 5 logs giving up as a warning, after which the loop
    // runs out.
    const bool last = n == tries;
    const std::pair<std::string, std::string> fields[] = {
        {"outcome", std::string(last ? ht::kGaveUp : ht::kRetryScheduled)},
        {"error", result.error().to_string()}};
    common::log_event(telemetry, last ? "warn" : "info", ht::kEventAutostart, fields);
  }
}

}  // namespace corvane_desktop::app
