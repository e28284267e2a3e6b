// Two real nodes for the draft verification tests and bench: a hosting node whose composed loop
// serves plain requests and verify-drafts sessions on one loopback listener, the in-process
// engine on tiny models, and a proposer's greedy decode to draft from. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_eligibility/testsupport/test_hub.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/verifydrafts/client.hpp"
#include "corvane_node/verifydrafts/composed.hpp"
#include "corvane_runtime/capi/capi.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/watch.hpp"
#include "testbed/tiny_model/tiny_model.hpp"
#include "testsupport/corvane_node/serving_peers.hpp"

namespace corvane_node::testing::verify_peers {

using corvane_runtime::capi::CapiConfig;
using corvane_runtime::capi::LlamaCppCapi;
using serving_peers::Peer;
using Tokens = std::vector<std::uint32_t>;
namespace vd = corvane_node::verifydrafts;

// Both the reference decode in `greedy_one_by_one` and the sessions set up by `client_config`
// sample with this one value, so their tokens can be compared directly. A change here moves both
// sides together.
inline const vd::GenerationParams kGreedy{std::nullopt, 0.0F, 1.0F, 1};

inline testbed::tiny_model::TempModel model_with_seed(std::uint64_t seed) {
  testbed::tiny_model::Options options;
  options.seed = seed;
  return testbed::tiny_model::TempModel::create(options).value();
}

// Defaults apply to whatever a test leaves out. An empty `kv_budget_bytes` is handed to the engine
// config still empty, not as zero.
struct CapiShape {
  std::uint32_t n_ctx = 256;
  std::uint32_t window = 8;
  std::optional<std::uint64_t> kv_budget_bytes;
};

// Only the path is taken from `model`, so the returned engine does not own or extend the life of
// the model object. A failed create ends in `.value()`; callers get no error to check.
inline std::shared_ptr<LlamaCppCapi> capi_for(const testbed::tiny_model::TempModel& model,
                                              CapiShape shape = {}) {
  CapiConfig c;
  c.bundle_dir = CORVANE_ENGINE_DIR;
  c.model_path = model.path();
  c.n_ctx = shape.n_ctx;
  c.n_threads = 1;
  c.verify_window_max = shape.window;
  c.kv_budget_bytes = shape.kv_budget_bytes;
  return std::make_shared<LlamaCppCapi>(LlamaCppCapi::create(c).value());
}

// The engine's own next token after each prefix, one at a time, on a handle of its own.
inline Tokens greedy_one_by_one(LlamaCppCapi& capi, Tokens prefix, std::size_t n) {
  // The first `.value()` unwraps the result of `block_on`, the second the result of the load
  // itself.
  auto handle = platform::async::block_on(capi.load("reference")).value().value();
  corvane_runtime::capi::ScopedHandle scoped(capi, handle);
  Tokens out;
  for (std::size_t i = 0; i < n; ++i) {
    // With an empty draft list there is nothing to verify, so each call yields just the token that
    // follows `prefix`. From {1, 5, 9}, if the first call gives 7, the second call is asked about
    // {1, 5, 9, 7}.
    auto o =
        platform::async::block_on(capi.verify_drafts(handle, prefix, {}, vd::sampling_of(kGreedy)))
            .value()
            .value();
    // The result can therefore be shorter than `n`.
    if (!o.next_token) break;
    out.push_back(*o.next_token);
    prefix.push_back(*o.next_token);
  }
  return out;
}

// The source shares ownership of the engine, so a test may keep its own pointer to it or let it
// go.
inline std::shared_ptr<const vd::FamilyEngineSource> source_of(std::shared_ptr<LlamaCppCapi> capi,
                                                               Tokens pinned = {1, 5, 9}) {
  return std::make_shared<const vd::FamilyEngineSource>(
      vd::FamilyEngineSource::Capi{"family", std::move(pinned), std::move(capi), vd::Backend::cpu});
}

// Each call builds a new `TestHub`, and the roster and the serving loop each get a policy from a
// separate call. They agree only while a default hub keeps yielding the same key.
inline serving::LeasePolicy test_policy() {
  return serving::LeasePolicy::from_hex(
             corvane_eligibility::testsupport::TestHub().public_key_hex())
      .value();
}

// A hosting node (key seed 0x22) running the composed loop.
struct ComposedHost {
  ComposedHost() : peer(0x22) {
    auto [t, s] = corvane_telemetry::Telemetry::memory();
    telemetry = t;
    sink = s;
    roster = std::make_shared<vd::RosterFamilyLeases>(test_policy());
  }
  // Stopping in the destructor body joins the loop before any member is destroyed, so the peer,
  // roster and sink outlast it.
  ~ComposedHost() { stop(); }

  // The verifier settings the host starts from; tests change them before `start`.
  vd::VerifyDraftsServeConfig settings(std::string profile) const {
    return vd::VerifyDraftsServeConfig(peer.key, std::move(profile));
  }

  bool start(vd::VerifyDraftsServeConfig config,
             std::shared_ptr<const vd::FamilyEngineSource> engines,
             std::shared_ptr<corvane_gateway::InferenceExecutor> executor = nullptr) {
    // Copied now because `config` is moved into the family below; `client_config` later reads it
    // from the host.
    profile_id = config.profile_id;
    auto listener =
        platform::async::block_on(peer.transport.listen_with("127.0.0.1:0", false)).value();
    if (!listener) return false;
    // Port 0 lets the system pick a free port, so the real address is known only after binding. It
    // must be read before the listener is moved into the inbox.
    listen_addr = listener->listen_addr();
    auto inbox = serving::ServingInbox::create(std::move(*listener), serving::RelaySlot::empty());
    auto [tx, rx] = platform::async::watch(false);
    stop_tx.emplace(std::move(tx));
    // `roster` is copied, not moved, so the host and the running loop share the same leases.
    vd::FamilyServing family{std::move(config), std::move(engines), roster};
    loop = platform::async::spawn(
        vd::serve_sessions_composed(std::move(family), profile_id, std::move(inbox), peer.identity,
                                    std::move(executor), telemetry, std::move(rx), test_policy()));
    return true;
  }

  // The signal has to go out before the join, which would otherwise wait on a loop nobody told to
  // end. On a host that was never started, both steps are skipped.
  void stop() {
    if (stop_tx) stop_tx->send(true);
    if (loop.valid()) (void)loop.join_blocking();
    stop_tx.reset();
  }

  // Counts matching lines, not matches: a line holding `needle` twice adds one.
  std::size_t count_logged(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : sink->lines())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Waits (events, polled) until `needle` has been logged `n` times.
  bool await_logged(std::string_view needle, std::size_t n = 1,
                    std::chrono::seconds limit = std::chrono::seconds(60)) const {
    // The count covers everything logged since the host was built, so waiting for a second event
    // takes `n` = 2, not another wait for 1. Using `>=` keeps extra lines from causing a timeout.
    return platform::async::testing::eventually([&] { return count_logged(needle) >= n; }, limit);
  }

  platform::crypto::Ed25519VerifyingKey key() const {
    return platform::crypto::Ed25519VerifyingKey::from_bytes(peer.key.public_key()).value();
  }

  Peer peer;
  std::string profile_id;
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  std::shared_ptr<corvane_telemetry::MemSink> sink;
  std::shared_ptr<vd::RosterFamilyLeases> roster;
  // Empty except between a successful `start` and the next `stop`.
  std::optional<platform::async::WatchSender<bool>> stop_tx;
  std::string listen_addr;
  platform::async::JoinHandle<void> loop;
};

// A proposer's client settings for `host`: greedy sampling, a lease, the prompt pinned.
inline vd::VerifyDraftsClientConfig client_config(const ComposedHost& host, const Peer& proposer,
                                                  std::optional<Tokens> prompt) {
  // `profile_id` is filled in by `start`, so the host must be started before this is called.
  vd::VerifyDraftsClientConfig c(host.profile_id, host.key());
  c.sampling = kGreedy;
  c.lease = serving_peers::lease_for(proposer, host.profile_id);
  c.prompt_tokens = std::move(prompt);
  return c;
}

using Client = vd::VerifyDraftsClient<vd::QuicVerifyWire>;

// Blocks until the session is negotiated or fails. Capturing by reference is sound because
// `block_on` finishes before the parameters go away. The final `.value()` unwraps only the outer
// result, leaving dial and negotiation errors to the caller as text.
inline std::expected<Client, std::string> open_session(const ComposedHost& host,
                                                       const Peer& proposer,
                                                       vd::VerifyDraftsClientConfig config) {
  using namespace std::chrono_literals;
  return platform::async::block_on(
             [&]() -> boost::asio::awaitable<std::expected<Client, std::string>> {
               // The ten seconds bound the dial only; negotiation gets no limit here.
               auto wire = co_await vd::dial_quic(proposer.identity, host.listen_addr,
                                                  host.peer.key.public_key(), 10s);
               if (!wire) co_return std::unexpected(wire.error().to_string());
               // The client logs to the host's telemetry, so `count_logged` and `await_logged` see
               // lines from both ends of the session.
               auto client = co_await Client::negotiate(std::move(*wire), std::move(config),
                                                        proposer.identity, host.telemetry);
               if (!client) co_return std::unexpected(client.error().to_string());
               co_return std::move(*client);
             }())
      .value();
}

}  // namespace corvane_node::testing::verify_peers
