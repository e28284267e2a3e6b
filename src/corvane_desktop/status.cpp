// The status record the page polls every two seconds: a fresh copy of what the desktop state,
// the running node and a few small files say, with every key always present.
#include <boost/json/object.hpp>
#include <cmath>
#include <map>

#include "corvane_desktop/catalogue/engine_paths.hpp"
#include "corvane_desktop/command_bodies.hpp"
#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/hosting/family_serving.hpp"
#include "corvane_desktop/hosting/relay_supervision.hpp"
#include "corvane_desktop/hosting/running_node.hpp"
#include "corvane_desktop/model_commands.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_desktop/updater/updater.hpp"
#include "corvane_node/advisory/assistant.hpp"
#include "platform/async/blocking.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Members sorted by name at every level; a number that is not finite becomes null.
json::value status_normalized(json::value v) {
  // Boost.JSON objects keep insertion order, so the members pass through a sorted map and are
  // inserted afresh. For example {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  if (auto* o = v.if_object()) {
    std::map<std::string, json::value, std::less<>> members;
    for (auto& m : *o) members.emplace(std::string(m.key()), status_normalized(std::move(m.value())));
    json::object out;
    out.reserve(members.size());
    for (auto& [k, member] : members) out.emplace(k, std::move(member));
    return out;
  }
  if (auto* a = v.if_array()) {
    // Elements are normalized in place, since the order of an array is part of its meaning.
    for (auto& e : *a) e = status_normalized(std::move(e));
    return v;
  }
  // JSON has no number for infinity or NaN.
  if (const auto* d = v.if_double(); d != nullptr && !std::isfinite(*d)) return nullptr;
  return v;
}

// The host name of the built-in hub address, which the build checks is "https://host[:port]".
std::string hub_host(std::string_view base) {
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) {
    base.remove_prefix(scheme + 3);
  }
  return std::string(base.substr(0, base.find(':')));
}

std::string family_chat_disclosure(std::uint32_t cohort) {
  std::string text(texts::kFamilyChatDisclosureHead);
  text += hub_host(build::default_hub_base());
  text += texts::kFamilyChatDisclosureTail;
  const std::string n = std::to_string(cohort);
  // Replaces every placeholder in the joined text. The search resumes behind the number just
  // inserted, so inserted digits are not scanned again.
  for (auto at = text.find(texts::kCohortPlaceholder); at != std::string::npos;
       at = text.find(texts::kCohortPlaceholder, at + n.size())) {
    text.replace(at, texts::kCohortPlaceholder.size(), n);
  }
  return text;
}

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Tells the page whether the assistant plane answers and, if not, why. The gap follows a fixed
// precedence: no plane, then switched off, then cloud without consent. A cloud plane that is both
// disabled and not allowed therefore reports the disabled gap.
json::value assistant_view(const Inner& inner) {
  const bool plane = inner.assistant != nullptr;
  const bool cloud = plane && inner.assistant->cloud();
  // A cloud plane without the consent is not asked: built-in help answers.
  const bool held_back = cloud && !inner.assistant_cloud_allowed;
  const bool hosted = plane && inner.assistant_enabled && !held_back;
  json::object o;
  o["hosted"] = hosted;
  if (!plane) {
    o["gap"] = inner.assistant_gap;
  } else if (!inner.assistant_enabled) {
    o["gap"] = texts::kGapDisabled;
  } else {
    o["gap"] = held_back ? texts::kGapCloudNotAllowed : texts::kGapNone;
  }
  o["acknowledged"] = inner.assistant_acknowledged;
  o["enabled"] = inner.assistant_enabled;
  // The identity text is shown only while a hosted assistant still waits to be acknowledged; after
  // that the member is null.
  o["identity"] =
      hosted && !inner.assistant_acknowledged
          ? json::value(cloud ? texts::kAssistantIdentityCloud : texts::kAssistantIdentity)
          : json::value(nullptr);
  o["cloud"] = cloud;
  o["cloud_allowed"] = inner.assistant_cloud_allowed;
  return o;
}

// Null covers two cases: no receiver has been set up, or the receiver holds no standing yet.
json::value standing_view(const Inner& inner) {
  if (!inner.standing_rx) return nullptr;
  const auto standing = inner.standing_rx->get();
  if (!standing) return nullptr;
  return json::object{{"grade", standing->grade},
                      {"served_tok_per_sec", standing->served_tok_per_sec},
                      {"served_tokens_decayed", standing->served_tokens_decayed},
                      {"strikes", standing->strikes}};
}

json::value relay_config_view(const std::optional<std::string>& from_file, const Inner& inner) {
  // An address from the file wins over one named by the tracker, and the source member tells the
  // page which of the two applies.
  if (from_file) return json::object{{"addr", *from_file}, {"source", texts::kRelaySourceFile}};
  if (inner.relay_addr_rx) {
    if (auto named = inner.relay_addr_rx->get()) {
      return json::object{{"addr", *named}, {"source", texts::kRelaySourceTracker}};
    }
  }
  return nullptr;
}

// The node members that come from the running node, all null without one. The enrollment view
// is copied under its read lock (the state's mutex is already held: that is the lock order).
awaitable<json::object> running_node_view(const Inner& inner) {
  // A plain pointer is enough here: get_status holds the state's mutex across this call, so the
  // shared pointer in Inner keeps its node.
  const hosting::RunningNode* running = inner.running_node.get();
  json::object node;
  node["running"] = running != nullptr;
  node["hosting"] = running != nullptr;
  // Set to null up front, so the early return and every absent value below still leave the key in
  // place.
  node["gateway_addr"] = nullptr;
  node["installation_id"] = nullptr;
  node["engine_port"] = nullptr;
  node["engine_backend"] = nullptr;
  node["relay_circuit_addr"] = nullptr;
  node["enrollment"] = nullptr;
  if (running == nullptr) co_return node;
  if (running->enrollment) {
    // The view stays locked until the end of this block, so the five fields belong to the same
    // moment.
    auto reading = running->enrollment->read();
    auto view = co_await std::move(reading);
    json::object enrollment;
    enrollment["phase"] = view->phase;
    enrollment["user_code"] = view->user_code;
    enrollment["verify_url"] = view->verify_url;
    enrollment["expires_at"] = view->expires_at;
    enrollment["error"] = view->error;
    node["enrollment"] = std::move(enrollment);
  }
  const auto& handle = running->node;
  node["gateway_addr"] = handle.gateway_addr.to_string();
  node["installation_id"] = handle.installation_id;
  // An engine that is gone has no port to show: the node cannot serve on it.
  if (const auto port = handle.serving_engine_port()) node["engine_port"] = *port;
  node["engine_backend"] = text_or_null(handle.engine_backend);
  {
    // The first advertised address containing the circuit marker is taken and later ones are
    // ignored. The borrow ends with the block, before the coroutine returns.
    const auto advertised = running->advertised.borrow();
    for (const auto& addr : *advertised) {
      if (addr.find(texts::kCircuitMarker) != std::string::npos) {
        node["relay_circuit_addr"] = addr;
        break;
      }
    }
  }
  co_return node;
}

// What the status reads from files: examined on the blocking pool in one go.
struct FileFacts {
  std::string engine_path;
  bool engine_available = false;
  bool gpu_engine_available = false;
  std::optional<std::string> relay_file;
  std::optional<CloudKeyRecord> cloud_key;
};

// Does blocking file work, so it runs on the pool and gets the directory as an argument instead of
// reaching into Inner.
FileFacts file_facts(const platform::shell::AppHandle& app, const fs::path& data_dir) {
  FileFacts facts;
  const auto dirs = engine_dirs(app);
  if (auto engine = catalogue::engine_binary_path(dirs)) {
    // The path is reported even when no regular file is there; engine_available carries that
    // difference. The error_code overload turns a failed check into false instead of an exception.
    facts.engine_path = engine->string();
    std::error_code ec;
    facts.engine_available = fs::is_regular_file(*engine, ec);
  }
  facts.gpu_engine_available = catalogue::engine_gpu_binary_path(dirs).has_value();
  facts.relay_file = hosting::configured_relay_addr(data_dir);
  facts.cloud_key = read_cloud_key(data_dir);
  return facts;
}

}  // namespace

// Takes the state's mutex first and keeps it to the end, across both waits, so all members taken
// from Inner describe one moment. The price is that other users of Inner wait while the files are
// examined, so slow work added here would delay them too.
awaitable<CommandResult> get_status(const platform::shell::AppHandle& app, DesktopState& state) {
  auto inner = co_await state.inner.lock();
  // An unknown cohort counts as 1, and the number and the disclosure text use the same value so
  // that they agree.
  const auto cohort = inner->family_cohort.value_or(1);
  json::object chat{{"elected", true}, {"cohort", cohort}, {"disclosure", family_chat_disclosure(cohort)}};

  auto viewing = running_node_view(*inner);
  auto node = co_await std::move(viewing);
  // Named before the co_await: GCC 12 destroys a temporary lambda's captures twice otherwise.
  auto examine = [&app, dir = inner->data_dir] { return file_facts(app, dir); };
  auto examining = platform::async::blocking(std::move(examine));
  const auto files = co_await std::move(examining);

  json::object record;
  // Without an app handle the version falls back to the built-in text.
  record["version"] = app ? app->version() : std::string(texts::kVersion);
  record["tracker"] = inner->tracker;
  record["model_hub"] = state.model_hub;
  record["data_dir"] = inner->data_dir.string();
  record["engine_available"] = files.engine_available;
  record["engine_path"] = files.engine_path;
  record["gpu_engine_available"] = files.gpu_engine_available;
  record["license_accepted"] = inner->privacy_accepted;
  record["profile_id"] = text_or_null(inner->profile_id);
  record["pairing_allowed"] = inner->allow_swarm_pairing;
  record["execution_preset"] = preset::word(inner->execution_preset);
  // The enum value is the index into the disclosure table, so a new preset needs an entry at the
  // matching position.
  record["execution_preset_disclosure"] =
      texts::kPresetDisclosures[static_cast<std::size_t>(inner->execution_preset)];
  record["content_carriage_allowed"] = inner->allow_content_carriage;
  record["family_verified_chat"] = std::move(chat);
  if (inner->artifact) {
    record["artifact"] =
        json::object{{"path", inner->artifact->first.string()}, {"bytes", inner->artifact->second}};
  } else {
    record["artifact"] = nullptr;
  }

  // These three come from Inner and the relay file, not from the running node, so they are added
  // here and can be filled even when hosting is off.
  node["listener_addr"] = text_or_null(inner->listen_addr);
  node["relay_config"] = relay_config_view(files.relay_file, *inner);
  node["standing"] = standing_view(*inner);
  record["node"] = std::move(node);

  record["family"] = inner->family_status ? json::value(inner->family_status->to_json()) : nullptr;
  record["updater"] = updater::view(inner->updater);
  // Only the number of turns goes out, not their text.
  record["chat_turns"] = inner->history.size();
  if (files.cloud_key) {
    // Of the stored cloud key record, the page gets the provider and the fact that one is
    // configured.
    record["cloud"] = json::object{{"provider", files.cloud_key->provider}, {"configured", true}};
  } else {
    record["cloud"] = nullptr;
  }
  record["assistant"] = assistant_view(*inner);
  // Normalizing comes last and covers the nested views too, so the order of the assignments above
  // does not affect the output.
  co_return status_normalized(std::move(record));
}

}  // namespace corvane_desktop::app
