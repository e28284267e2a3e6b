// The status record, as far as the parts of the program that feed it stand.
#include <boost/json/object.hpp>
#include <map>

#include "corvane_desktop/command_bodies.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_desktop/updater.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_desktop::app {

namespace json = boost::json;

namespace {

// Members come out in byte order of their names, at every level.
json::object sorted(std::map<std::string, json::value> members) {
  json::object out;
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

}  // namespace

awaitable<CommandResult> get_status(const platform::shell::AppHandle& app, DesktopState& state) {
  auto inner = co_await state.inner.lock();
  const auto key = co_await platform::async::blocking([&] { return read_cloud_key(inner->data_dir); });
  std::map<std::string, json::value> record;
  record["version"] = app ? app->version() : std::string(texts::kVersion);
  record["tracker"] = inner->tracker;
  record["data_dir"] = inner->data_dir.string();
  record["license_accepted"] = inner->privacy_accepted;
  record["profile_id"] = inner->profile_id ? json::value(*inner->profile_id) : json::value(nullptr);
  record["pairing_allowed"] = inner->allow_swarm_pairing;
  record["execution_preset"] = preset::word(inner->execution_preset);
  record["content_carriage_allowed"] = inner->allow_content_carriage;
  record["chat_turns"] = inner->history.size();
  if (key) {
    record["cloud"] = json::object{{"configured", true}, {"provider", key->provider}};
  } else {
    record["cloud"] = nullptr;
  }
  record["updater"] = updater::view(inner->updater);
  record["node"] = json::object{{"hosting", inner->hosting()}, {"running", inner->hosting()}};
  co_return json::value(sorted(std::move(record)));
}

}  // namespace corvane_desktop::app
