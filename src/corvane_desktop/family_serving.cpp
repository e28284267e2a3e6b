/*
 * Builds the family tier's status values, turns them into JSON and gives the hosting start its
 * family composition. The app-level overload of compose_family_serving resolves the engine
 * directories and the process identity cache, then forwards to the overload that takes both
 * explicitly. That one answers with an off status, built by the same FamilyStatus::off that the
 * hosting start uses when nothing serves. The status types hold plain data and share no state.
 */
#include "corvane_desktop/family_serving.hpp"

#include "corvane_desktop/family_texts.hpp"
#include "corvane_desktop/identity.hpp"
#include "corvane_node/node.hpp"

namespace corvane_desktop::app {

namespace ft = texts::family;

namespace {

// An empty optional becomes JSON null, so its key stays in the object and a reader need not handle
// an absent member.
template <class T>
boost::json::value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  // The branch is chosen at compile time: a type with its own to_json is serialized through it,
  // and anything else must be convertible to a JSON value.
  if constexpr (requires { v->to_json(); }) {
    return v->to_json();
  } else {
    return boost::json::value(*v);
  }
}

}  // namespace

FamilyCarriageStatus FamilyCarriageStatus::of(bool enabled) {
  return {enabled, std::string(enabled ? ft::kCarriageOn : ft::kCarriageOff)};
}

boost::json::object FamilyCarriageStatus::to_json() const {
  boost::json::object o;
  o["disclosure"] = disclosure;
  o["enabled"] = enabled;
  return o;
}

FamilyStatus FamilyStatus::off(std::string reason) {
  FamilyStatus s;
  s.state = std::string(ft::kOff);
  s.reason = std::move(reason);
  return s;
}

FamilyStatus FamilyStatus::off(std::string reason, std::string detail) {
  auto s = off(std::move(reason));
  s.detail = std::move(detail);
  return s;
}

// Boost.JSON serializes members in insertion order, so the order of these assignments is the order
// in the text.
boost::json::object FamilyStatus::to_json() const {
  boost::json::object o;
  o["state"] = state;
  o["reason"] = or_null(reason);
  o["detail"] = or_null(detail);
  o["disclosure"] = disclosure ? *disclosure : boost::json::value(nullptr);
  o["lease_roster_peers"] = lease_roster_peers;
  o["pin"] = or_null(pin);
  o["carriage"] = or_null(carriage);
  o["governor_label"] = or_null(governor_label);
  return o;
}

// The app and node parameters are references and a coroutine does not copy what they refer to, so
// the caller must keep both alive until the await finishes.
boost::asio::awaitable<FamilyComposition> compose_family_serving(
    std::filesystem::path data_dir, std::string profile_id, HostedModelFile model,
    const platform::shell::AppHandle& app, HardwareInfo hardware,
    const corvane_node::NodeHandle& node, std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
    bool allow_content_carriage) {
  co_return co_await compose_family_serving(std::move(data_dir), std::move(profile_id),
                                            std::move(model), engine_dirs(app), std::move(hardware),
                                            node, std::move(telemetry), allow_content_carriage,
                                            identity_cache());
}

boost::asio::awaitable<FamilyComposition> compose_family_serving(
    std::filesystem::path, std::string, HostedModelFile, EngineDirs, HardwareInfo,
    const corvane_node::NodeHandle&, std::shared_ptr<corvane_telemetry::Telemetry>, bool,
    IdentityCache&) {
  // Not built yet: the family tier stays off until the composition lands.
  co_return FamilyComposition{nullptr,
                              FamilyStatus::off(std::string(ft::kReasonBridge), "not built yet"),
                              nullptr};
}

}  // namespace corvane_desktop::app
