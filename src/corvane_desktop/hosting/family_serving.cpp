/*
 * Decides whether a hosting start can offer family verification and, if it can, builds what the
 * serving loop needs. Control runs straight down compose_family_serving: identity, resource
 * verdict, prompt pin, engine load. The first step to fail logs a fallback event and returns an
 * "off" status with null serving and engine pointers. The order matters: a start the governor
 * refuses never reaches the pin file or a model load. The pin's token ids feed the engine source,
 * while its status goes into the record shown to the user.
 */
#include "corvane_desktop/hosting/family_serving.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/core.h>
#include <vector>

#include "corvane_desktop/hosting/family_texts.hpp"
#include "corvane_desktop/catalogue/family_verdict.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_node/node.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/verifydrafts/composed.hpp"
#include "corvane_runtime/capi/capi.hpp"
#include "corvane_runtime/capi/verify.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/errors.hpp"

namespace corvane_desktop::hosting {

using namespace corvane_desktop::common;

namespace fs = std::filesystem;
namespace ft = texts::family;
namespace vd = corvane_node::verifydrafts;
namespace capi = corvane_runtime::capi;
using corvane_runtime::RuntimeError;
using corvane_telemetry::Level;

namespace {

// The family engine's context and verify window: a whole session's prefix fits, and one draft
// window of up to 32 tokens is checked in one batch.
constexpr std::uint32_t kFamilyContextTokens = 4096;
constexpr std::uint32_t kFamilyVerifyWindow = 32;

FamilyComposition refused(FamilyStatus status) { return {nullptr, std::move(status), nullptr}; }

// Gives the log one string for either outcome: how the cap was armed, or why it was not. The
// second read uses std::get, which throws if the variant ever holds a third alternative.
std::string enforcement_text(const corvane_resource::EnforcementOutcome& outcome) {
  if (const auto* armed = std::get_if<corvane_resource::ArmedCap>(&outcome.value)) return armed->via;
  return std::get<corvane_resource::NotEnforced>(outcome.value).reason;
}

// The family's own in-process engine, from the first candidate directory that holds the C-API
// library; this is where the second copy of the weights is loaded.
boost::asio::awaitable<std::expected<std::shared_ptr<vd::FamilyEngineSource>, RuntimeError>>
capi_family_source(const std::vector<fs::path>& candidates, const fs::path& model_path,
                   std::string model_id, std::vector<std::uint32_t> pinned) {
  // Points into `candidates`, so the caller's vector must outlive the search; the path is copied
  // into the config before the coroutine first suspends. The first directory that of_bundle
  // accepts wins and also settles the backend reported below.
  const fs::path* bundle = nullptr;
  capi::verify::VerifyBackend kind = capi::verify::VerifyBackend::Cpu;
  for (const auto& dir : candidates) {
    if (auto found = capi::verify::of_bundle(dir)) {
      bundle = &dir;
      kind = *found;
      break;
    }
  }
  if (!bundle) {
    std::string searched;
    // Joins the directories for the error text: "/a" and "/b" become "/a, /b", and an empty
    // candidate list leaves the text empty.
    for (const auto& dir : candidates) searched += (searched.empty() ? "" : ", ") + dir.string();
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        fmt::format(ft::kNoCapiBundle, searched)));
  }
  capi::CapiConfig config;
  config.bundle_dir = *bundle;
  config.model_path = model_path;
  config.n_ctx = kFamilyContextTokens;
  config.verify_window_max = kFamilyVerifyWindow;
  config.prefill_last_logits = true;
  config.warmup = true;
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto load = [config = std::move(config)] { return capi::LlamaCppCapi::create(config); };
  auto task = platform::async::spawn_blocking(std::move(load));
  auto loaded = co_await task.join();
  // Two layers can fail here. The outer result is the blocking task itself, whose error is wrapped
  // in kEngineLoadFailed; the inner one is what create returned, and that error is passed on
  // unchanged.
  if (!loaded) {
    co_return std::unexpected(RuntimeError::make<RuntimeError::Kind::MalformedResponse>(
        fmt::format(ft::kEngineLoadFailed, loaded.error().to_string())));
  }
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  const auto backend = kind == capi::verify::VerifyBackend::Vulkan ? vd::Backend::vulkan
                                                                   : vd::Backend::cpu;
  co_return std::make_shared<vd::FamilyEngineSource>(vd::FamilyEngineSource::Capi{
      std::move(model_id), std::move(pinned),
      std::make_shared<capi::LlamaCppCapi>(std::move(**loaded)), backend});
}

// The family status that turns the tier off when the governor cannot admit the second copy of
// the weights (or its task failed); none when it admits it.
boost::asio::awaitable<std::optional<FamilyStatus>> resource_refusal(const corvane_telemetry::Telemetry& log,
                                                                     const catalogue::HardwareInfo& hardware,
                                                                     const HostedModelFile& model,
                                                                     const corvane_node::NodeHandle& node) {
  // A profile without a local file has no weight size to offer, and the governor then refuses it
  // instead of this function skipping the check. A node that names no engine backend is passed on
  // as an empty string.
  const auto inputs = catalogue::FamilyVerdictInputs::of(
      hardware, model ? std::optional<std::uint64_t>(model->second) : std::nullopt,
      node.engine_backend.value_or(std::string()));
  auto verdict_task = catalogue::family_resource_verdict(inputs.vram_total_bytes, inputs.added_weight_bytes,
                                              inputs.lands_in_vram);
  auto verdict = co_await verdict_task.join();
  if (!verdict) {
    auto detail = fmt::format(ft::kGovernorTaskFailed, verdict.error().to_string());
    log.log(Level::Warn, ft::kEventFallback, {{"reason", ft::kReasonGovernor}, {"detail", detail}});
    co_return FamilyStatus::off(std::string(ft::kReasonGovernor), std::move(detail));
  }
  if (verdict->degraded) {
    auto detail = verdict->detail_line();
    // Kept as a string of its own because it is used twice: in the log line and as the status's
    // governor_label.
    const std::string code(verdict->reason_code());
    std::string gaps;
    for (const auto& gap : verdict->gaps) gaps += (gaps.empty() ? "" : ",") + gap;
    log.log(Level::Warn, ft::kEventFallback,
            {{"reason", ft::kReasonCeiling},
             {"governor_reason", code},
             {"gaps", gaps},
             {"enforcement", enforcement_text(verdict->enforcement)},
             {"detail", detail}});
    auto status = FamilyStatus::off(std::string(ft::kReasonCeiling), std::move(detail));
    status.governor_label = code;
    co_return status;
  }

  co_return std::nullopt;
}

}  // namespace

// `node` and `identity_cell` are held by reference across every suspension, so the caller must
// keep both alive until the awaitable completes. The other arguments are copied into the coroutine
// frame; the shared telemetry pointer there is what keeps `log` valid.
boost::asio::awaitable<FamilyComposition> compose_family_serving(
    fs::path data_dir, std::string profile_id, HostedModelFile model, catalogue::EngineDirs engines,
    catalogue::HardwareInfo hardware, const corvane_node::NodeHandle& node,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, bool allow_content_carriage,
    IdentityCache& identity_cell) {
  const auto& log = *telemetry;

  auto identity = identity_cell.get(data_dir, log);
  if (!identity) {
    log.log(Level::Warn, ft::kEventFallback, {{"reason", ft::kReasonIdentity}});
    co_return refused(FamilyStatus::off(std::string(ft::kReasonIdentity)));
  }

  vd::VerifyDraftsServeConfig config(
      platform::crypto::Ed25519SigningKey::from_seed(identity->seed_bytes()), profile_id);
  // The setting is phrased as permission and the config as refusal, hence the negation.
  config.refuse_content_carriage = !allow_content_carriage;

  auto refusal = co_await resource_refusal(log, hardware, model, node);
  if (refusal) co_return refused(std::move(*refusal));

  auto pin = co_await ensure_family_pin(data_dir, node, log);
  if (!pin) {
    log.log(Level::Warn, ft::kEventFallback,
            {{"reason", ft::kReasonUnpinned}, {"file", ft::kPinFile}, {"detail", pin.error().to_string()}});
    co_return refused(FamilyStatus::off(std::string(ft::kReasonUnpinned)));
  }

  std::vector<fs::path> candidates;
  // The order is the preference: the directory of the CPU program is searched first, and the GPU
  // one counts only when the first holds no usable library. A program that is not found adds no
  // candidate, so with neither present the search fails with kNoCapiBundle.
  if (auto cpu = catalogue::engine_binary_path(engines)) candidates.push_back(cpu->parent_path());
  if (auto gpu = catalogue::engine_gpu_binary_path(engines)) candidates.push_back(gpu->parent_path());
  const fs::path model_path = model ? model->first : fs::path();
  auto source = co_await capi_family_source(candidates, model_path, profile_id, pin->ids);
  if (!source) {
    auto error = source.error().to_string();
    log.log(Level::Warn, ft::kEventFallback, {{"reason", ft::kReasonBridge}, {"error", error}});
    co_return refused(FamilyStatus::off(std::string(ft::kReasonBridge), std::move(error)));
  }

  auto disclosure = vd::disclosure_json(**source);
  // Both pointers look into `disclosure`, so they must be used before it is moved into the status
  // further down.
  const auto* backend = disclosure.if_contains("backend");
  const auto* window = disclosure.if_contains("batch_window_max");
  log.log(Level::Info, ft::kEventEngineReady,
          {{"backend", backend && backend->is_string() ? std::string_view(backend->get_string())
                                                       : std::string_view()},
           {"batch_window_max", window ? boost::json::serialize(*window) : std::string()},
           {"batch_verify", "true"}});

  auto roster = std::make_shared<vd::RosterFamilyLeases>(corvane_node::serving::LeasePolicy::production());
  // Read before the roster is moved into the serving bundle, so the log line and the status report
  // the same count.
  const std::uint64_t peers = roster->len();
  log.log(Level::Info, ft::kEventEnabled,
          {{"profile", profile_id},
           {"lease_path", ft::kLeasePath},
           {"lease_roster_peers", std::to_string(peers)}});

  FamilyComposition out;
  // The bundle takes a copy of the engine source pointer and `out.engine` takes the original, so
  // both share one loaded engine. Moving it here instead would leave the returned engine null.
  out.serving = std::make_shared<vd::FamilyServing>(
      vd::FamilyServing{std::move(config), *source, std::move(roster)});
  out.status.state = std::string(ft::kOn);
  out.status.disclosure = boost::json::value(std::move(disclosure));
  out.status.lease_roster_peers = peers;
  out.status.pin = std::move(pin->status);
  out.status.carriage = FamilyCarriageStatus::of(allow_content_carriage);
  out.engine = std::move(*source);
  co_return out;
}

}  // namespace corvane_desktop::hosting
