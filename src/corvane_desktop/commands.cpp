/*
 * Takes a command call from the page, finds its table entry by name, runs the body as a task and
 * sends the result or the error text back through the call's reply. Table entries fetch the
 * desktop state and check their parameters first, then hand plain values to the command bodies. A
 * failed check ends the entry early, so its body does not start. The decoders trust those checks,
 * so a parameter's declared type and the way it is read afterwards have to agree.
 */
#include "corvane_desktop/commands.hpp"

#include <fmt/core.h>

#include <array>

#include "corvane_desktop/assistant_commands.hpp"
#include "corvane_desktop/catalogue/hardware.hpp"
#include "corvane_desktop/catalogue/model_hub_client.hpp"
#include "corvane_desktop/catalogue/resource_meter.hpp"
#include "corvane_desktop/chat/family_probe.hpp"
#include "corvane_desktop/chat_commands.hpp"
#include "corvane_desktop/command_bodies.hpp"
#include "corvane_desktop/hosting_switch.hpp"
#include "corvane_desktop/model_commands.hpp"
#include "corvane_desktop/select_model.hpp"
#include "corvane_desktop/state.hpp"
#include "corvane_desktop/texts.hpp"
#include "corvane_node/artifact.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/json/value_reader.hpp"

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace pj = platform::json;
using platform::shell::Window;

namespace {

// Builds the error for one bad parameter. The key goes before the command name, and `detail` is
// moved in as the explanation.
CommandError wrap(const CommandCall& call, std::string_view key, std::string detail) {
  return CommandError::make<CommandError::Kind::InvalidArgs>(
      std::string(key), std::string(call.command), std::move(detail));
}

// Returns nothing when the value fits the type, else the reader's error text. The converted value
// is thrown away, so callers convert again once the check has passed.
std::optional<std::string> type_mismatch(const json::value& v, ArgType type) {
  pj::Result<void> checked;
  // Generic because the readers return different result types; only the error is of interest here.
  // `checked` starts as a success and stays so unless a reader fails.
  auto check = [&](auto result) {
    if (!result) checked = std::unexpected(std::move(result.error()));
  };
  switch (type) {
    case ArgType::string:
      check(pj::string_from(v));
      break;
    case ArgType::boolean:
      check(pj::bool_from(v));
      break;
    case ArgType::integer:
      // The limit is 4294967295, the largest std::uint32_t, which is what lets send_chat narrow
      // the number with a cast and lose nothing. Change both places together.
      check(pj::unsigned_from(v, 0xFFFFFFFFu, "u32"));
      break;
    case ArgType::number:
      check(pj::double_from(v));
      break;
    case ArgType::any:
      break;
  }
  if (checked) return std::nullopt;
  return checked.error().to_string();
}

// Has three outcomes: an error when the payload is not JSON, a null pointer when the key is absent
// or the payload is JSON but not an object, and otherwise a pointer to the value. That pointer
// refers into `call.payload`, so it must not outlive the call.
std::expected<const json::value*, CommandError> member(const CommandCall& call, std::string_view key) {
  const auto* value = std::get_if<json::value>(&call.payload);
  if (value == nullptr) {
    return std::unexpected(wrap(call, key, fmt::format(texts::kBytesPayload, call.command, key)));
  }
  const auto* object = value->if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// Decoders for the command bodies' parameter types.
std::string text(const json::value& v) { return std::string(v.as_string()); }
// Expects a value already checked as ArgType::boolean, since as_bool does not convert numbers or
// strings.
bool boolean(const json::value& v) { return v.as_bool(); }

// The model hub origin for the commands that need no desktop state: the state's when one is
// registered (no lock is taken), else the build's.
std::string model_hub_of(const CommandCall& call) {
  auto state = call.app ? call.app->state<DesktopState>() : nullptr;
  return state ? state->model_hub : corvane_node::artifact::default_hub_base_url();
}

// Unwraps an expected value or ends the coroutine with its error. The result is kept in a local
// named after `var`, and `var` is a reference into it, so the value lives in the coroutine frame
// across later waits. It expands to several statements, so it cannot be the unbraced body of an
// `if`, and a name can be used once per scope.
#define CORVANE_TRY(var, expr)                                            \
  auto var##_result = (expr);                                             \
  if (!var##_result) co_return std::unexpected(std::move(var##_result).error()); \
  auto& var = *var##_result

using Call = const CommandCall&;

// The table, in registration order. Commands whose bodies belong to parts of the program that are
// not built yet still decode their parameters, then answer that they are not available.
constexpr CommandEntry kTable[] = {
    {"get_status",
     [](Call c) -> awaitable<CommandResult> {
       // `state` is a shared pointer held in this coroutine's frame, so the DesktopState passed by
       // reference stays alive until the body has finished. The other entries that take the state
       // rely on the same thing.
       CORVANE_TRY(state, state_param(c));
       co_return co_await get_status(c.app, *state);
     }},
    {"set_tracker",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(url, required_arg(c, "url", ArgType::string));
       co_return co_await set_tracker(*state, text(url));
     }},
    {"set_pairing_allowed",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(allowed, required_arg(c, "allowed", ArgType::boolean));
       co_return co_await set_pairing_allowed(*state, boolean(allowed));
     }},
    {"set_execution_preset",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(preset, required_arg(c, "preset", ArgType::string));
       co_return co_await set_execution_preset(*state, text(preset));
     }},
    {"set_content_carriage",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(allowed, required_arg(c, "allowed", ArgType::boolean));
       co_return co_await set_content_carriage(*state, boolean(allowed));
     }},
    {"accept_privacy",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await accept_privacy(*state);
     }},
    {"list_models",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await list_models(c.app, *state);
     }},
    {"census",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await census(*state);
     }},
    {"resource_sample",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await resource_sample(*state);
     }},
    {"download_model",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await download_model(*state, c.window);
     }},
    {"set_hosting",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(on, required_arg(c, "on", ArgType::boolean));
       // Receives the shared pointer itself, not a reference to the state as most bodies do, so
       // the callee can share ownership.
       auto switched = co_await set_hosting_inner(c.app, state, boolean(on));
       // The failure is reduced to its text and carried as a Passed error, as send_chat does
       // below.
       if (!switched)
         co_return std::unexpected(
             CommandError::make<CommandError::Kind::Passed>(switched.error().to_string()));
       co_return std::move(*switched);
     }},
    {"set_cloud_key",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(provider, required_arg(c, "provider", ArgType::string));
       CORVANE_TRY(key, required_arg(c, "key", ArgType::string));
       co_return co_await set_cloud_key(*state, text(provider), text(key));
     }},
    {"clear_cloud_key",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await clear_cloud_key(*state);
     }},
    {"select_model",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       // The key is spelled in camel case and is matched exactly, so it has to stay as the page
       // sends it.
       CORVANE_TRY(profile, required_arg(c, "profileId", ArgType::string));
       co_return co_await select_model(c.app, state, c.window, text(profile));
     }},
    {"lookup_peers",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await lookup_peers(*state);
     }},
    {"family_probe",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       // Kept in a local because family_probe works on the object behind it and may be suspended
       // while using it.
       auto view = chat_state(*state);
       co_return co_await chat::family_probe(*view);
     }},
    {"send_chat",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(message, required_arg(c, "message", ArgType::string));
       CORVANE_TRY(max_tokens, optional_arg(c, "maxTokens", ArgType::integer));
       CORVANE_TRY(temperature, optional_arg(c, "temperature", ArgType::number));
       // Both limits start out unset and are filled in only when the page gave a value, so an
       // absent or null `maxTokens` leaves max_tokens empty.
       chat::ChatRequest request{text(message), std::nullopt, std::nullopt};
       // The result is dereferenced without a test because optional_arg has already run the same
       // reader on this value.
       if (temperature) request.temperature = *pj::double_from(*temperature);
       if (max_tokens) {
         request.max_tokens = static_cast<std::uint32_t>(*pj::unsigned_from(*max_tokens, 0xFFFFFFFFu, "u32"));
       }
       // `view` and `roads` are passed on without being moved, so they are held here until the
       // reply has arrived; `delta` and `request` are handed over.
       auto view = chat_state(*state);
       const auto roads = chat_roads();
       auto delta = page_delta_emitter(c.window);
       auto reply = co_await chat::send_chat(*view, roads, std::move(delta), std::move(request));
       if (!reply)
         co_return std::unexpected(
             CommandError::make<CommandError::Kind::Passed>(reply.error().to_string()));
       co_return std::move(*reply);
     }},
    {"clear_chat",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await clear_chat(*state, c.window);
     }},
    {"assistant_turn",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(message, required_arg(c, "message", ArgType::string));
       co_return co_await assistant_turn(c.app, *state, c.window, text(message));
     }},
    {"assistant_reset",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await assistant_reset(*state, c.window);
     }},
    {"assistant_acknowledge",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       co_return co_await assistant_acknowledge(*state);
     }},
    {"set_assistant_enabled",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(enabled, required_arg(c, "enabled", ArgType::boolean));
       co_return co_await set_assistant_enabled(*state, boolean(enabled));
     }},
    {"set_assistant_cloud_allowed",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       CORVANE_TRY(allowed, required_arg(c, "allowed", ArgType::boolean));
       co_return co_await set_assistant_cloud_allowed(*state, boolean(allowed));
     }},
    {"open_approval_page",
     [](Call c) -> awaitable<CommandResult> {
       // Does not ask for the desktop state, so this command also works before one is registered.
       CORVANE_TRY(url, required_arg(c, "url", ArgType::string));
       co_return co_await open_approval_page(c.app, text(url));
     }},
    {"hf_search_models",
     [](Call c) -> awaitable<CommandResult> {
       // The two model hub searches need no state either; model_hub_of falls back to the build's
       // address.
       CORVANE_TRY(query, required_arg(c, "query", ArgType::string));
       co_return co_await catalogue::hf_search_models(model_hub_of(c), text(query));
     }},
    {"hf_list_ggufs",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(repo, required_arg(c, "repo", ArgType::string));
       co_return co_await catalogue::hf_list_ggufs(model_hub_of(c), text(repo));
     }},
    {"request_model",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       // ArgType::any skips the type check, so even an explicit null is accepted, and only a
       // missing key is refused here.
       CORVANE_TRY(payload, required_arg(c, "payload", ArgType::any));
       co_return co_await request_model(*state, std::move(payload));
     }},
    {"analyze_hardware",
     [](Call c) -> awaitable<CommandResult> {
       CORVANE_TRY(state, state_param(c));
       const catalogue::HardwareInfo info = co_await hardware_of(c.app, *state);
       co_return catalogue::hardware_json(info);
     }},
};

#undef CORVANE_TRY

}  // namespace

// The span views a constant table with static storage, so callers may keep it for as long as the
// program runs.
std::span<const CommandEntry> command_table() { return kTable; }

// Compares names exactly, case included, from the top of the table; the first match wins. Returns
// null for an unknown name, and a found entry stays valid for the whole run.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

namespace {
platform::async::TaskSet& stateless_tasks() {
  // The run time first, so the set is dropped before it shuts down at exit.
  (void)platform::async::Runtime::shared();
  static platform::async::TaskSet set;
  return set;
}
}  // namespace

// Returns false for an unknown command before `call` has been moved from, so the caller still
// holds it intact. True means only that a task was started: success or failure arrives later
// through the reply.
bool dispatch(platform::shell::Invocation& call) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  // Each command body is a task of the desktop state, which reports one that fails. Before a
  // state is registered the commands still run (those that need it say so in their reply), as
  // tasks of the program.
  auto state = call.app ? call.app->state<DesktopState>() : nullptr;
  // Both branches name an existing set, so this binds a reference and copies nothing.
  auto& tasks = state ? state->tasks : stateless_tasks();
  // A copy is needed because `call` is moved into the task in the same argument list that passes
  // the name.
  const std::string name = call.command;
  // The coroutine reads `entry` and `call` through the closure's captures, so the closure has to
  // live until the coroutine ends.
  tasks.spawn(name, [entry, call = std::move(call)]() mutable -> awaitable<void> {
    // The entry takes this by reference and may suspend, so it sits in the task's own frame, which
    // outlasts the wait below.
    const CommandCall c{call.command, call.payload, call.app, call.window};
    auto result = co_await entry->run(c);
    if (result) {
      call.reply.resolve(*result);
    } else {
      call.reply.reject(result.error().to_string());
    }
  });
  return true;
}

// Fails with StateMissing, naming the command, both when the call has no app handle and when the
// app has no state registered. On success the caller shares ownership of the state.
std::expected<std::shared_ptr<DesktopState>, CommandError> state_param(const CommandCall& call) {
  auto state = call.app ? call.app->state<DesktopState>() : nullptr;
  if (!state)
    return std::unexpected(CommandError::make<CommandError::Kind::StateMissing>(call.command));
  return state;
}

// Checks in order that the payload is JSON, that the key is present and that the value has the
// type, and reports the first failure. For set_hosting, a payload of {} gives the missing key
// text, while {"on": null} counts as present and goes on to the type check.
std::expected<json::value, CommandError> required_arg(const CommandCall& call, std::string_view key,
                                                      ArgType type) {
  auto found = member(call, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) {
    return std::unexpected(wrap(call, key, fmt::format(texts::kMissingKey, call.command, key)));
  }
  if (auto bad = type_mismatch(**found, type)) return std::unexpected(wrap(call, key, *bad));
  // Copies the value out, so the result does not depend on the payload staying alive.
  return **found;
}

// Differs from required_arg in that an absent key, a null value or a payload that is not an object
// gives an empty optional and no error. A payload that is not JSON, or a present value of the
// wrong type, is still refused.
std::expected<std::optional<json::value>, CommandError> optional_arg(const CommandCall& call,
                                                                     std::string_view key,
                                                                     ArgType type) {
  auto found = member(call, key);
  if (!found) return std::unexpected(found.error());
  // The pointer is tested before it is followed, since member returns null for an absent key.
  if (*found == nullptr || (*found)->is_null()) return std::optional<json::value>();
  if (auto bad = type_mismatch(**found, type)) return std::unexpected(wrap(call, key, *bad));
  return std::optional<json::value>(**found);
}

}  // namespace corvane_desktop::app
