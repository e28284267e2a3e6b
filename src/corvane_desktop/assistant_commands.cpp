/*
 * Carries out the assistant panel's turn and reset against the shared desktop state. A turn looks
 * up the hardware, then under the state's lock either settles on a built-in answer or copies the
 * plane pointer and the facts, and asks the plane once the lock is released. Both commands emit an
 * event to the page before they return their result.
 */
#include "corvane_desktop/assistant_commands.hpp"

#include <boost/json/object.hpp>

#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/model_commands.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "corvane_node/advisory/texts.hpp"

namespace corvane_desktop::app {

namespace json = boost::json;
namespace advisory = corvane_node::advisory;
namespace at = advisory::texts;
using boost::asio::awaitable;

namespace {

// The caller must hold the state's lock, since inner is read throughout. The result holds copies,
// so it can be used after the lock is gone.
advisory::PlaneFacts facts_of(const Inner& inner, const catalogue::HardwareInfo& hardware,
                              std::string version) {
  advisory::PlaneFacts f;
  if (hardware.gpu)
    f.hardware.gpu = advisory::HardwareFacts::Gpu{hardware.gpu->name, hardware.gpu->vram_mb};
  f.hardware.ram_mb = hardware.ram_mb;
  f.hardware.cpu_cores = hardware.cpu_cores;
  f.model_rows.assign(inner.last_models.begin(), inner.last_models.end());
  f.app_version = std::move(version);
  if (inner.family_status)
    f.family = advisory::FamilyFacts{inner.family_status->state, inner.family_status->reason};
  f.listener_bound = inner.listen_addr.has_value();
  if (inner.running_node) f.serving_backend = inner.running_node->node.engine_backend;
  f.engage_last = inner.family_engage_last;
  // The family's own verdict wins; the general governor label stands in only when there is none.
  f.governor_verdict =
      inner.family_governor_verdict ? inner.family_governor_verdict : inner.governor_label;
  f.probe_verdict = inner.family_probe_verdict;
  f.capacity_class = inner.capacity_class;
  f.hosting_on = inner.hosting();
  return f;
}

}  // namespace

awaitable<json::value> assistant_turn(const platform::shell::AppHandle& app, DesktopState& state,
                                      const platform::shell::Window& window, std::string message) {
  const catalogue::HardwareInfo hardware = co_await hardware_of(app, state);
  // Without an app handle the compiled-in version text is used.
  std::string version = app ? app->version() : std::string(texts::kVersion);
  // The facts and the plane are copied under the lock; the exchange runs without it, so the
  // page's status poll, chat and the hosting switch go on meanwhile.
  std::optional<advisory::PlaneFacts> facts;
  // Shared ownership keeps the plane alive through the exchange even if the state replaces its own
  // pointer meanwhile. Left null, it also means that the answer is already settled.
  std::shared_ptr<advisory::Plane> plane;
  json::object answer;
  {
    auto inner = co_await state.inner.lock();
    // This test must come first, because the cloud check below dereferences the pointer.
    if (!inner->assistant) {
      answer = advisory::static_answer(message, inner->assistant_gap);
    } else if (!inner->assistant_enabled) {
      answer =
          advisory::static_answer(message, advisory::gap_word(advisory::AdvisoryGap::Disabled));
    } else if (inner->assistant->cloud() && !inner->assistant_cloud_allowed) {
      answer = advisory::static_answer(message, at::kCloudNotAllowed);
    } else {
      plane = inner->assistant;
      // Set together with plane, which is why *facts needs no check of its own below.
      facts = facts_of(*inner, hardware, std::move(version));
    }
  }
  if (plane) {
    // The message is moved only here; the built-in answers above have used it only when plane is
    // null.
    auto outcome = co_await plane->run(*state.telemetry, std::move(message), *facts);
    answer = advisory::panel_answer(std::move(outcome));
  }
  json::value payload(std::move(answer));
  (void)window.emit(at::kEventNameTurn, payload);
  co_return payload;
}

// Without a plane there is nothing to forget, yet the event is still sent and the reply is the
// same.
awaitable<json::value> assistant_reset(DesktopState& state, const platform::shell::Window& window) {
  std::shared_ptr<advisory::Plane> plane;
  {
    auto inner = co_await state.inner.lock();
    plane = inner->assistant;
  }
  // Waits for a running turn on the plane, never holding the state's lock.
  if (plane) co_await plane->reset();
  (void)window.emit(at::kEventNameReset, nullptr);
  co_return json::value(json::object{{"reset", true}});
}

}  // namespace corvane_desktop::app
