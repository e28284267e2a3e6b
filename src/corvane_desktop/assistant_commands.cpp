#include "corvane_desktop/assistant_commands.hpp"

#include <fmt/core.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "corvane_desktop/assistant.hpp"
#include "corvane_desktop/assistant_help.hpp"
#include "corvane_desktop/assistant_plane_texts.hpp"
#include "corvane_desktop/model_commands.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"

namespace corvane_desktop::app {

namespace json = boost::json;
namespace at = assistant::texts;
using boost::asio::awaitable;

namespace {

assistant::PlaneFacts facts_of(const Inner& inner, catalogue::HardwareInfo hardware, std::string version) {
  assistant::PlaneFacts f;
  f.hardware = std::move(hardware);
  f.model_rows.assign(inner.last_models.begin(), inner.last_models.end());
  f.app_version = std::move(version);
  if (inner.family_status) f.family = *inner.family_status;
  f.listener_bound = inner.listen_addr.has_value();
  if (inner.running_node) f.serving_backend = inner.running_node->node.engine_backend;
  f.engage_last = inner.family_engage_last;
  f.governor_verdict = inner.family_governor_verdict ? inner.family_governor_verdict : inner.governor_label;
  f.probe_verdict = inner.family_probe_verdict;
  f.capacity_class = inner.capacity_class;
  f.hosting_on = inner.hosting();
  return f;
}

json::object static_answer(std::string_view message, std::string_view reason) {
  json::array entries;
  for (const auto* e : assistant::static_help_lookup(message)) {
    entries.push_back(json::object{{"label", e->label}, {"text", e->text}});
  }
  // Members in ascending name order, as the page is told to expect none.
  json::object o;
  o["entries"] = std::move(entries);
  o["kind"] = "static";
  o["line"] = fmt::format(fmt::runtime(at::kStaticLine), reason);
  return o;
}

json::object panel_answer(assistant::PanelOutcome outcome) {
  json::object o;
  o["chip"] = at::kChip;
  if (auto* gap = std::get_if<assistant::PanelOutcome::Gap>(&outcome.value)) {
    o["gap"] = gap->gap;
    o["kind"] = "gap";
    return o;
  }
  auto& r = std::get<assistant::PanelOutcome::Reply>(outcome.value);
  json::array hints;
  for (auto& h : r.hints) hints.emplace_back(std::move(h));
  o["conversation_id"] = std::move(r.conversation_id);
  o["hints"] = std::move(hints);
  o["hints_discarded"] = r.hints_discarded;
  o["kind"] = "reply";
  o["reply"] = std::move(r.reply);
  o["turn"] = r.turn;
  return o;
}

}  // namespace

awaitable<json::value> assistant_turn(const platform::shell::AppHandle& app, DesktopState& state,
                                      const platform::shell::Window& window, std::string message) {
  json::object answer;
  {
    auto inner = co_await state.inner.lock();
    const catalogue::HardwareInfo hardware = co_await hardware_of(app, state);
    std::string version = app ? app->version() : std::string(texts::kVersion);
    const assistant::PlaneFacts facts = facts_of(*inner, hardware, std::move(version));
    if (!inner->assistant) {
      answer = static_answer(message, inner->assistant_gap);
    } else if (!inner->assistant_enabled) {
      answer = static_answer(message, assistant::gap_word(assistant::AdvisoryGap::Disabled));
    } else {
      std::shared_ptr<assistant::Plane> plane = inner->assistant;
      auto outcome = co_await plane->run(*state.telemetry, std::move(message), facts);
      answer = panel_answer(std::move(outcome));
    }
  }
  json::value payload(std::move(answer));
  (void)window.emit(at::kEventNameTurn, payload);
  co_return payload;
}

awaitable<json::value> assistant_reset(DesktopState& state, const platform::shell::Window& window) {
  {
    auto inner = co_await state.inner.lock();
    if (inner->assistant) inner->assistant->assistant().reset();
  }
  (void)window.emit(at::kEventNameReset, nullptr);
  co_return json::value(json::object{{"reset", true}});
}

}  // namespace corvane_desktop::app
