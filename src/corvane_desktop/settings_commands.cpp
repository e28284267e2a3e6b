// The settings, consent and key commands: each changes Inner first, then the file it mirrors,
// holding the state's mutex from its hosting check through the write.
//
// A hosting start copies the tracker, pairing and carriage settings when it begins and holds the
// hosting switch's lock until it ends, taking the state's mutex only for short reads and writes.
// The commands that change those settings take the switch's lock first (then the state's mutex,
// the switch's own order), so a change sent during a start waits for it and is then refused as
// while hosting, instead of being accepted and ignored by the node that comes up.
#include <boost/json/object.hpp>

#include "corvane_desktop/command_bodies.hpp"
#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "platform/async/blocking.hpp"
#include "platform/format/to_string.hpp"
#include "platform/http/url.hpp"
#include "platform/json/quote.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace json = boost::json;
using Kind = CommandError::Kind;
using corvane_telemetry::Level;

namespace {

// Success becomes JSON null and an error is handed on unchanged, so a command whose last step is
// persist_config can return its result in one line.
CommandResult null_or(std::expected<void, CommandError> written) {
  if (!written) return std::unexpected(written.error());
  return json::value(nullptr);
}

// Both results view string literals, so they stay valid for as long as a log field needs them.
std::string_view flag_word(bool b) { return b ? "true" : "false"; }

}  // namespace

// Computes the form in which a tracker address is kept, without touching any state, so set_tracker
// can refuse an address before it changes Inner. The scheme is matched in lower case only.
std::expected<std::string, CommandError> normalized_tracker(std::string_view url) {
  // text is a view into the caller's characters; trimming only moves its ends, and the single copy
  // is made at the final return.
  auto text = corvane_telemetry::white_space::trim(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  const bool https = text.starts_with("https://");
  if (!https && !text.starts_with("http://"))
    return std::unexpected(CommandError::make<Kind::TrackerForm>());
  if (!https) {
    // The hub client signs every request and sends the session token; in plain text that is
    // only safe when the hub is on this machine.
    auto parsed = platform::http::parse_url(text);
    // An address that cannot be parsed gets the same error as one that names another machine,
    // because neither is known to be loopback.
    if (!parsed || !platform::http::is_loopback_host(*parsed)) {
      return std::unexpected(CommandError::make<Kind::TrackerPlainHttp>());
    }
  }
  return std::string(text);
}

awaitable<CommandResult> set_tracker(DesktopState& state, std::string url) {
  auto switching = co_await state.hosting_switch.lock();
  auto inner = co_await state.inner.lock();
  // Hosting is checked before the address is looked at, so while hosting even a malformed address
  // is answered with this error.
  if (inner->hosting()) co_return std::unexpected(CommandError::make<Kind::TrackerWhileHosting>());
  auto tracker = normalized_tracker(url);
  // A refused address returns here with inner->tracker still holding the previous one.
  if (!tracker) co_return std::unexpected(tracker.error());
  inner->tracker = std::move(*tracker);
  co_return null_or(persist_config(*inner));
}

awaitable<CommandResult> set_pairing_allowed(DesktopState& state, bool allowed) {
  auto switching = co_await state.hosting_switch.lock();
  auto inner = co_await state.inner.lock();
  if (inner->hosting()) co_return std::unexpected(CommandError::make<Kind::PairingWhileHosting>());
  inner->allow_swarm_pairing = allowed;
  // The event is logged between the change in Inner and the write, so it appears even when
  // persist_config then returns an error.
  state.telemetry->log(Level::Info, texts::kEventPairing, {{texts::kFieldAllowed, flag_word(allowed)}});
  co_return null_or(persist_config(*inner));
}

// Unlike the tracker, pairing and carriage commands, this one takes neither the switch's lock nor
// a hosting check, so the preset can be changed while hosting.
awaitable<CommandResult> set_execution_preset(DesktopState& state, std::string word) {
  // The word is parsed before the mutex is taken, so an unknown one changes nothing. The local
  // variable may share its name with the namespace: a name before :: is looked up only among
  // namespaces, types and templates, which keeps preset::word below working.
  const auto preset = preset::from_str(word);
  if (!preset)
    co_return std::unexpected(
        CommandError::make<CommandError::Kind::UnknownPreset>(platform::json::debug_quote(word)));
  auto inner = co_await state.inner.lock();
  inner->execution_preset = *preset;
  state.telemetry->log(Level::Info, texts::kEventPreset, {{texts::kFieldPreset, preset::word(*preset)}});
  co_return null_or(persist_config(*inner));
}

awaitable<CommandResult> set_content_carriage(DesktopState& state, bool allowed) {
  auto switching = co_await state.hosting_switch.lock();
  auto inner = co_await state.inner.lock();
  // The check has to come after both locks: a start that was running has then ended, and hosting()
  // shows its outcome.
  if (inner->hosting()) co_return std::unexpected(CommandError::make<Kind::CarriageWhileHosting>());
  inner->allow_content_carriage = allowed;
  state.telemetry->log(Level::Info, texts::kEventCarriage, {{texts::kFieldAllowed, flag_word(allowed)}});
  co_return null_or(persist_config(*inner));
}

// Acknowledging goes one way: the flag is only set to true here, and repeating the command leaves
// it so.
awaitable<CommandResult> assistant_acknowledge(DesktopState& state) {
  auto inner = co_await state.inner.lock();
  inner->assistant_acknowledged = true;
  co_return null_or(persist_config(*inner));
}

awaitable<CommandResult> set_assistant_enabled(DesktopState& state, bool enabled) {
  auto inner = co_await state.inner.lock();
  inner->assistant_enabled = enabled;
  co_return null_or(persist_config(*inner));
}

// Consent is kept as a license row under this installation's id. Here the store is written first
// and Inner is changed only on success, so a failed write leaves the flag as it was.
awaitable<CommandResult> set_assistant_cloud_allowed(DesktopState& state, bool allowed) {
  auto inner = co_await state.inner.lock();
  // The installation id is derived from the public key, so without an identity there is nothing to
  // file the consent under.
  auto identity = state.identity->get(inner->data_dir, *state.telemetry);
  if (!identity) co_return std::unexpected(identity.error());
  const auto id = corvane_identity::installation::installation_id_for(identity->public_key());
  const auto path = inner->data_dir / texts::kStoreFile;
  auto written =
      co_await platform::async::blocking([&]() -> std::expected<void, corvane_store::StoreError> {
        // The lambda borrows path, id and allowed from the coroutine's frame, which stays alive
        // because the coroutine is suspended until this work is done. The mutex stays held
        // meanwhile.
        auto store = corvane_store::Store::open(path);
        if (!store) return std::unexpected(store.error());
        return allowed ? store->record_license(id, texts::kAssistantCloudKey)
                       : store->delete_license(id, texts::kAssistantCloudKey);
      });
  if (!written)
    co_return std::unexpected(
        CommandError::make<CommandError::Kind::Passed>(fmt::format("{}", written.error())));
  // Reached only when the row was recorded or deleted, so the flag agrees with the store.
  inner->assistant_cloud_allowed = allowed;
  co_return json::value(nullptr);
}

awaitable<CommandResult> accept_privacy(DesktopState& state) {
  auto inner = co_await state.inner.lock();
  // A tracker client must be obtained before consent is recorded. If that fails, neither the store
  // nor privacy_accepted changes.
  auto client = co_await tracker_client(inner->tracker, inner->data_dir, state.telemetry, *state.identity);
  if (!client) co_return std::unexpected(client.error());
  auto identity = state.identity->get(inner->data_dir, *state.telemetry);
  if (!identity) co_return std::unexpected(identity.error());
  const auto id = corvane_identity::installation::installation_id_for(identity->public_key());
  const auto path = inner->data_dir / texts::kStoreFile;
  auto recorded = co_await platform::async::blocking([&]() -> std::expected<void, corvane_store::StoreError> {
    auto store = corvane_store::Store::open(path);
    if (!store) return std::unexpected(store.error());
    // The same installation id as in set_assistant_cloud_allowed, under a different key, so the
    // two consents are separate rows.
    return store->record_license(id, texts::kPrivacyGateKey);
  });
  if (!recorded)
    co_return std::unexpected(
        CommandError::make<CommandError::Kind::Passed>(fmt::format("{}", recorded.error())));
  inner->privacy_accepted = true;
  co_return json::value(nullptr);
}

awaitable<CommandResult> set_cloud_key(DesktopState& state, std::string provider, std::string key) {
  const auto& providers = texts::kProviders;
  if (std::find(providers.begin(), providers.end(), provider) == providers.end()) {
    co_return std::unexpected(CommandError::make<Kind::Provider>());
  }
  const auto trimmed = corvane_telemetry::white_space::trim(key);
  // The limit counts bytes after trimming; a key of exactly kMaxKeyBytes is accepted, and one made
  // only of white space is refused as empty.
  if (trimmed.empty() || trimmed.size() > texts::kMaxKeyBytes) {
    co_return std::unexpected(CommandError::make<Kind::KeyLength>());
  }
  // The copy must be made before key is overwritten: trimmed is a view into key, so the other
  // order would store zero characters.
  CloudKeyRecord record{std::move(provider), std::string(trimmed)};
  std::fill(key.begin(), key.end(), '\0');
  auto inner = co_await state.inner.lock();
  auto written = write_cloud_key(inner->data_dir, record);
  // The record is overwritten before the result is examined, so this happens on failure as well as
  // on success.
  std::fill(record.api_key.begin(), record.api_key.end(), '\0');
  if (!written) co_return std::unexpected(written.error());
  co_return json::value(json::object{{"stored", true}});
}

// Takes the same mutex as set_cloud_key, so a store and a clear sent together run one after the
// other.
awaitable<CommandResult> clear_cloud_key(DesktopState& state) {
  auto inner = co_await state.inner.lock();
  delete_cloud_key(inner->data_dir);
  co_return json::value(json::object{{"stored", false}});
}

awaitable<CommandResult> open_approval_page(const platform::shell::AppHandle& app, std::string url) {
  const std::string trimmed(corvane_telemetry::white_space::trim(url));
  // The prefix is built from the build's default hub base, not from inner->tracker, so changing
  // the tracker does not change which pages can be opened.
  const std::string prefix = std::string(build::default_hub_base()) + std::string(texts::kApprovalPath);
  if (!trimmed.starts_with(prefix))
    co_return std::unexpected(CommandError::make<CommandError::Kind::NotTrackerUrl>(trimmed));
  auto opened = app->open_url(trimmed);
  if (!opened)
    co_return std::unexpected(
        CommandError::make<CommandError::Kind::Passed>(opened.error().to_string()));
  co_return json::value(nullptr);
}

awaitable<CommandResult> clear_chat(DesktopState& state, const platform::shell::Window& window) {
  auto inner = co_await state.inner.lock();
  inner->history.clear();
  // Raised under the same mutex as the clear, so nobody holding that mutex can see an empty
  // history with the old generation.
  ++inner->history_generation;  // a turn running across the clear writes nothing back
  window.emit(texts::kEventNameChatCleared, nullptr);
  state.telemetry->log(Level::Info, texts::kEventChatCleared, {});
  co_return json::value(json::object{{"chat_turns", 0}, {"cleared", true}});
}

}  // namespace corvane_desktop::app
