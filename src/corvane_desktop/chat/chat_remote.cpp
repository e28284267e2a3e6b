/*
 * Sends a chat turn to peers found through the tracker hub, and has a finished reply judged by
 * another model. try_swarm_chat looks for peers of the turn's own profile, makes the family
 * attempt first and then hands over to remote_run, which can fall back once to the hosted
 * executor. try_swarm_chat_cross goes through peers of other profiles, with a lease for each.
 * try_cross_check asks a remote judge, then possibly the node's own model, and writes the outcome
 * into the reply. The roads share the executors pooled in ChatState, and a TurnCatalogue passed to
 * several calls spares repeated catalogue reads.
 */
#include "corvane_desktop/chat/chat_remote.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>

#include "corvane_desktop/chat/chat_reply.hpp"
#include "corvane_desktop/chat/chat_state.hpp"
#include "corvane_desktop/chat/family_chat.hpp"
#include "corvane_desktop/chat/remote_receipt.hpp"
#include "corvane_desktop/chat/remote_select.hpp"
#include "corvane_desktop/chat/remote_texts.hpp"
#include "corvane_desktop/chat/shadow.hpp"
#include "corvane_desktop/common/identity.hpp"
#include "corvane_dns/resolver.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/catalog.hpp"
#include "corvane_node/measure.hpp"
#include "corvane_node/remote.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "corvane_telemetry/white_space.hpp"
#include "corvane_tracker_api/client.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/task.hpp"
#include "platform/http/client.hpp"

namespace corvane_desktop::chat {

using namespace corvane_desktop::common;

namespace json = boost::json;
namespace texts = remote_texts;
namespace ws = corvane_telemetry::white_space;
using corvane_gateway::NormalizedMessage;
using corvane_identity::installation::InstallationIdentity;
using corvane_node::remote::RemoteExecutor;
using corvane_telemetry::Level;
using corvane_tracker_api::PeerEntry;
using corvane_tracker_api::TrackerClient;
using Clock = std::chrono::steady_clock;

namespace {

// Sets `key` and keeps the record's members in byte order of their names.
void put_sorted(json::object& o, std::string_view key, json::value v) {
  // A new key lands at the end of a boost::json::object, so the members are sorted again after
  // each change. An existing key is overwritten.
  o[key] = std::move(v);
  o = sorted_members(o);
}

// The lease id of this node's registration, trimmed; none when missing, unreadable or blank.
std::optional<std::string> read_lease_id(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / texts::kLeaseIdFile, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  const auto trimmed = ws::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The error behind a failed lookup is dropped and callers see an empty optional. They treat it
// differently: try_swarm_chat gives up, while the other roads go on until a new executor has to be
// built.
std::optional<InstallationIdentity> identity_of(ChatState& state,
                                                const std::filesystem::path& data_dir) {
  auto got = state.identity().get(data_dir, *state.telemetry());
  if (!got) return std::nullopt;
  return *got;
}

// Without an identity the id is an empty string, and the candidate scan then runs with that as the
// node's own id.
std::string peer_id_of(const std::optional<InstallationIdentity>& identity) {
  return identity ? corvane_identity::installation::peer_id_for(identity->public_key())
                  : std::string();
}

// The pooled executor under `key`, or a new one for `peer` put in its place; none when one
// must be built and there is no identity. The state's mutex is held only here.
boost::asio::awaitable<std::shared_ptr<RemoteExecutor>> pooled_executor(
    ChatState& state, const std::string& profile, const std::string& peer, const std::string& addr,
    const std::optional<InstallationIdentity>& identity,
    const std::shared_ptr<corvane_node::measure::PeerMetrics>& metrics) {
  // Arguments are references to named values: GCC 12 mishandles temporaries built inside a
  // co_await expression.
  std::string key = fmt::format(texts::kPoolKey, profile, peer);
  // The factory captures by reference. That holds because this coroutine awaits the call it is
  // given to, so the captured arguments live in frames that are still suspended here; a factory
  // stored for later use would dangle.
  MakeRemoteExecutor make =
      [&](const std::shared_ptr<corvane_node::relay_ticket_cache::RelayTicketCache>& tickets)
      -> std::shared_ptr<RemoteExecutor> {
    // The test sits inside the factory, not before the pool is asked, so an executor that is
    // already pooled can be used without an identity.
    if (!identity) return nullptr;
    auto executor = std::make_shared<RemoteExecutor>(
        corvane_node::remote::RemotePeer{addr, peer},
        platform::crypto::Ed25519SigningKey::from_seed(identity->seed_bytes()));
    // Metrics and ticket cache are attached to a new executor here. When the pool already holds
    // one, the metrics passed in this call are not used.
    if (metrics) executor->set_metrics(metrics);
    if (tickets) executor->set_ticket_cache(tickets);
    return executor;
  };
  co_return co_await state.pooled_executor(std::move(key), std::move(make));
}

// Every leased answer's countersigned receipt goes to the hub and into the job accounting,
// queued on the state's receipts, which outlive the turn; `peer` is the peer that answered.
// The pooled executor may carry another turn's answer that finished meanwhile: its receipt
// goes too.
void report_receipt(ChatState& state, RemoteExecutor& executor,
                    const std::filesystem::path& data_dir, const std::string& peer,
                    const std::shared_ptr<const TrackerClient>& hub) {
  (void)state.receipts().submit_waiting(executor, data_dir, peer, hub, state.telemetry());
}

// Empty for a direct path and also when there is no pooled path, so callers can format it into the
// mode text without a condition. They ask after the answer has been read, when the dial has been
// made.
std::string relayed_mark(const RemoteExecutor& executor) {
  const auto path = executor.pooled_dial_path();
  return path && path->kind == corvane_node::remote::DialPath::Kind::Relayed
             ? std::string(texts::kRelayed)
             : std::string();
}

// A missing measurement is logged as a word and not as 0.0, which would read like a very fast
// peer.
std::string one_decimal_or_unmeasured(const std::optional<double>& v) {
  return v ? shadow_one_decimal(*v) : std::string(texts::kUnmeasured);
}

// ---- the same-profile road after the family attempt

struct SwarmRun {
  // The members are values and shared pointers, so remote_run's frame owns what it uses across its
  // suspensions and depends on nothing in try_swarm_chat's frame.
  std::shared_ptr<const TrackerClient> hub;
  InstallationIdentity identity;
  PeerEntry production;
  SwarmPick pick;
  ShadowPlan plan;
  // What log_shadow_decision returned. It goes to telemetry and has no influence on which peer is
  // dialled.
  std::optional<std::string> shadow_pick;
  std::optional<std::string> lease;
  std::optional<std::uint32_t> max_tokens;
  std::filesystem::path data_dir;
  std::string profile;
  // May be null; the local attempt then fails with the gateway's NoPeer error.
  std::shared_ptr<corvane_gateway::InferenceExecutor> hosted;
  std::vector<NormalizedMessage> messages;
  DeltaEmitter delta;
  float temperature = 0;
};

// Runs the turn against the picked peer and, when the dial or the stream fails, once against the
// hosted executor. `dial_failed` and `stream_error` remember which of the two went wrong, because
// the reply's mode text differs. With no answer, or a blank one, it records a shadow failure and
// returns none.
boost::asio::awaitable<std::optional<json::object>> remote_run(ChatState& state, SwarmRun run) {
  // The handle is kept in the frame because the reference below points into what it holds, and
  // that reference is used after several suspensions.
  const auto telemetry_handle = state.telemetry();
  const auto& telemetry = *telemetry_handle;
  const auto& peer = run.production.peer_id;
  // This optional holds a value from the start, so the factory's exit for a missing identity does
  // not apply on this road.
  const std::optional<InstallationIdentity> identity = run.identity;
  auto executor = co_await pooled_executor(state, run.profile, peer, run.pick.first_dialable,
                                           identity, run.plan.metrics);
  // Set on every turn and not just at construction: a pooled executor may still carry the queue
  // time and addresses of an earlier lookup.
  executor->set_advertised_queue_ms(run.production.queue_ms);
  executor->set_candidate_addrs(run.pick.candidate_addrs);
  // The clock is not restarted for the local attempt. A fallback reply's elapsed_ms, and the rate
  // computed from it, therefore include the time lost on the peer.
  const auto t0 = Clock::now();
  const auto wall = [&t0] { return whole_ms(Clock::now() - t0); };

  std::optional<DrainedAnswer> answer;
  std::string mode;
  std::string_view served_by = texts::kServedRemote;
  bool dial_failed = false;
  std::string stream_error;
  auto request =
      swarm_chat_request(run.profile, run.messages, run.lease, run.temperature, run.max_tokens);
  auto started = co_await executor->execute(std::move(request));
  if (!started) {
    std::string reason = started.error().to_string();
    // Each dial attempt's path, candidate and error are added to the reason, so one log line tells
    // everything that was tried.
    for (const auto& a : executor->last_dial_attempts())
      reason += fmt::format(texts::kDialAttempt, a.path, a.candidate, a.error);
    telemetry.log(Level::Warn, texts::kSwarmFallbackEvent, {{"reason", reason}});
    dial_failed = true;
  } else {
    auto drained = co_await drain_chat(std::move(*started), run.delta);
    if (!drained) {
      telemetry.log(Level::Warn, texts::kSwarmFallbackEvent,
                    {{"reason", drained.error().to_string()}});
      stream_error = drained.error().to_string();
    } else {
      answer = std::move(*drained);
      mode = fmt::format(texts::kModeRemote, short_peer(peer), relayed_mark(*executor));
      // Submitted once the stream has been read to its end and before the blank-text test below,
      // so an empty answer from the peer still has its receipt handed in.
      report_receipt(state, *executor, run.data_dir, peer, run.hub);
    }
  }

  if (!answer) {
    // The one local attempt.
    served_by = texts::kServedLocalFallback;
    std::string failure;
    // With no hosted executor the failure text comes from the NoPeer error, so the exit below
    // handles this case like a local run that failed.
    if (!run.hosted) {
      failure = corvane_gateway::ExecutorError::make<corvane_gateway::ExecutorError::Kind::NoPeer>()
                    .to_string();
    } else {
      // The first request was moved into the peer's execute call, so it is built again from the
      // same run values.
      auto again =
          swarm_chat_request(run.profile, run.messages, run.lease, run.temperature, run.max_tokens);
      auto local = co_await run.hosted->execute(std::move(again));
      if (!local) {
        failure = local.error().to_string();
      } else {
        auto drained = co_await drain_chat(std::move(*local), run.delta);
        if (drained)
          answer = std::move(*drained);
        else
          failure = drained.error().to_string();
      }
    }
    if (!answer) {
      telemetry.log(Level::Warn, texts::kSwarmErrorEvent,
                    {{"phase", texts::kPhaseLocalFallback}, {"error", failure}});
      // The plan goes by pointer because the early exits of try_swarm_chat have none yet and pass
      // null.
      record_shadow_failure(telemetry, &run.plan, run.profile, peer, run.shadow_pick,
                            fmt::format(texts::kReasonLocalFallback, failure), wall());
      co_return std::nullopt;
    }
    if (dial_failed) {
      mode = texts::kModeDialFailed;
    } else {
      // The facts are needed for this one label, so they are awaited on this path alone. A broken
      // stream names the cloud label, or the local word when there is none, together with the
      // stream's error; a failed dial has a fixed text.
      std::optional<std::string> cloud;
      auto facts = co_await state.facts();
      cloud = std::move(facts.cloud_label);
      mode = fmt::format(texts::kModeStreamFailed, cloud.value_or(std::string(texts::kLocal)),
                         stream_error);
    }
  }

  const auto content = ws::trim(answer->text);
  // Text made only of white space counts as no reply, whoever produced it. The local attempt lies
  // above this point, so a blank answer from the peer does not start it.
  if (content.empty()) {
    telemetry.log(Level::Warn, texts::kSwarmEmptyEvent,
                  std::initializer_list<corvane_telemetry::Field>{});
    record_shadow_failure(telemetry, &run.plan, run.profile, peer, run.shadow_pick,
                          texts::kReasonEmptyReply, wall());
    co_return std::nullopt;
  }
  // Read once, so that the log lines, the reply and the token rate agree on the same duration.
  const auto elapsed = wall();
  const auto tokens = answer->completion_tokens;
  const auto tokens_text = std::to_string(tokens);
  const auto elapsed_text = std::to_string(elapsed);
  telemetry.log(
      Level::Info, texts::kSwarmCompletedEvent,
      {{"served_by", served_by}, {"completion_tokens", tokens_text}, {"elapsed_ms", elapsed_text}});

  std::optional<double> ttft;
  std::optional<double> total;
  // Without metrics, or when the peer has no entry for this profile, both averages stay empty and
  // are logged as unmeasured.
  if (run.plan.metrics) {
    const auto seen = run.plan.metrics->observe(peer);
    for (const auto& p : seen.profiles)
      if (p.profile_id == run.profile) {
        ttft = p.ttft_ms;
        total = p.total_ms;
        break;
      }
  }
  const auto ttft_text = one_decimal_or_unmeasured(ttft);
  const auto total_text = one_decimal_or_unmeasured(total);
  const std::string pick_text = run.shadow_pick.value_or(std::string(texts::kNone));
  // Puts the production peer beside the one the shadow decision named, under the plan's trace.
  // production_peer stays the dialled peer even when served_by says that the local fallback
  // answered.
  telemetry.log(Level::Info, texts::kShadowRealizedEvent,
                {{"label", texts::kShadowNoAction},
                 {"trace", run.plan.trace},
                 {"profile", run.profile},
                 {"production_peer", peer},
                 {"shadow_pick", pick_text},
                 {"served_by", served_by},
                 {"wall_ms", elapsed_text},
                 {"ttft_ewma_ms", ttft_text},
                 {"total_ewma_ms", total_text}});

  ChatReply reply;
  reply.content = std::string(content);
  reply.mode = std::move(mode);
  reply.completion_tokens = tokens;
  reply.elapsed_ms = elapsed;
  reply.tokens_per_second = tokens_per_second(tokens, elapsed);
  // This function runs only after the family attempt gave no reply, so the label is the same for a
  // remote and a local answer.
  reply.family_engage = not_engaged(texts::kFamilyFellBack);
  co_return reply.to_object();
}

// ---- the other-profile candidates

// The profile's id and name and its first usable hub entry.
struct CrossCandidate {
  std::string profile_id;
  std::string display_name;
  PeerEntry entry;
};

struct CrossScan {
  // In catalogue order with at most one entry for each profile. Callers depend on the order when
  // they take the front or the first few.
  std::vector<CrossCandidate> candidates;
  // Counts the listed profiles other than the excluded one, whether or not a live peer was found
  // for them.
  std::size_t profiles = 0;
};

// Reads the catalogue, leaves out `exclude` and asks the hub for peers of each remaining profile.
// The lookups of a batch run side by side but are joined in catalogue order, so the result does
// not depend on which one finishes first. A catalogue that cannot be read gives an empty scan,
// just like one without other profiles.
boost::asio::awaitable<CrossScan> live_cross_candidates(std::shared_ptr<const TrackerClient> hub,
                                                        std::string own_peer_id,
                                                        std::string exclude,
                                                        TurnCatalogue& catalogue) {
  CrossScan scan;
  auto listed = co_await catalogue.active(*hub);
  if (!listed) co_return scan;
  // The pointers lead into the catalogue's own list. They stay good across the awaits below
  // because TurnCatalogue::active stores a list on its first read only.
  std::vector<const corvane_node::catalog::ProfileListing*> others;
  for (const auto& l : *listed)
    if (l.profile_id != exclude) others.push_back(&l);
  scan.profiles = others.size();
  using Lookup = std::expected<std::vector<PeerEntry>, corvane_tracker_api::TrackerError>;
  // A few lookups at a time, however long the catalogue is.
  for (std::size_t from = 0; from < others.size(); from += texts::kLookupsAtOnce) {
    // The minimum cuts the last batch short. If the batch size were 4, ten profiles would go as
    // indexes 0 to 3, 4 to 7 and 8 to 9.
    const auto to = std::min(others.size(), from + texts::kLookupsAtOnce);
    std::vector<platform::async::JoinHandle<Lookup>> lookups;
    lookups.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
      lookups.push_back(
          platform::async::spawn(hub->lookup(others[i]->profile_id, texts::kLookupLimit)));
    for (std::size_t i = from; i < to; ++i) {
      auto joined = co_await lookups[i - from].join();
      // A failed join and a failed lookup both drop just this profile; the scan goes on with the
      // others.
      if (!joined || !*joined) continue;
      for (auto& e : **joined)
        if (is_eligible_peer(e, own_peer_id)) {
          // Moving the entry out is fine because the break leaves the rest of this peer list
          // unread.
          scan.candidates.push_back({others[i]->profile_id, others[i]->display_name, std::move(e)});
          break;
        }
    }
  }
  co_return scan;
}

// Reads a judge's stream into one text; nothing goes to the page.
boost::asio::awaitable<std::string> judge_text(corvane_gateway::EventStreamPtr stream,
                                               const corvane_telemetry::Telemetry& telemetry,
                                               std::string_view peer) {
  std::string text;
  for (;;) {
    auto event = co_await stream->next();
    // The end of the stream and a done event are treated alike: whatever text has arrived is
    // returned.
    if (!event || std::holds_alternative<corvane_gateway::DoneEvent>(*event)) break;
    if (auto* t = std::get_if<corvane_gateway::TokenEvent>(&*event)) {
      text += t->text;
    } else if (auto* e = std::get_if<corvane_gateway::ErrorEvent>(&*event)) {
      telemetry.log(Level::Warn, texts::kCheckEvent,
                    {{"peer", peer}, {"phase", texts::kPhaseServe}, {"error", e->code}});
      // An error event also keeps the text collected so far. The caller passes it to the verdict
      // parser and does not see that the stream failed.
      break;
    }
  }
  co_return text;
}

// Adds the verdict to the mode text and writes the cross_check label. A remote judge is given with
// its short peer id, the node's own model with a null peer. A reply whose mode is absent or not a
// string gets the label alone.
void merge_verdict(json::object& reply, const CrossVerdict& verdict, std::string_view by,
                   json::value peer, std::string_view origin) {
  if (const auto* mode = reply.if_contains("mode"); mode != nullptr && mode->is_string()) {
    // `mode` points into the object that put_sorted rebuilds, so it must not be used after that
    // call.
    const std::string old(mode->as_string());
    put_sorted(reply, "mode",
               json::string(fmt::format(texts::kModeChecked, old, by, verdict.word)));
  }
  // The label's members are inserted by hand in name order. A further member has to be put at its
  // place by name, as put_sorted is called on the reply and not on this object.
  json::object label;
  label.emplace("by", by);
  label.emplace("engaged", true);
  label.emplace("origin", origin);
  label.emplace("peer", std::move(peer));
  // A verdict without a reason gets an explicit null, so the member is present in either case.
  label.emplace("reason", verdict.reason ? json::value(*verdict.reason) : json::value(nullptr));
  label.emplace("verdict", verdict.word);
  put_sorted(reply, "cross_check", std::move(label));
}

std::string status_text(std::uint16_t code) {
  namespace http = boost::beast::http;
  // A code Beast has no name for maps to unknown and would lose its number in the text, so the
  // number is printed in both cases: 404 gives "404 Not Found", while 470 is followed by the
  // unknown word.
  const auto status = http::int_to_status(code);
  if (status == http::status::unknown) return fmt::format("{} {}", code, texts::kUnknownStatus);
  return fmt::format("{} {}", code, std::string_view(http::obsolete_reason(status)));
}

}  // namespace

// Asks the hub on the first call and answers later calls from the stored result, whatever hub they
// pass. `read_` is set even when the read failed, so a failing hub is not asked again and later
// calls return null at once. The pointer leads into this object and must not outlive it.
boost::asio::awaitable<const std::vector<corvane_node::catalog::ProfileListing>*>
TurnCatalogue::active(const TrackerClient& hub) {
  if (!read_) {
    auto listed = co_await corvane_node::catalog::active_profiles(hub);
    read_ = true;
    if (listed) profiles_ = std::move(*listed);
  }
  co_return profiles_ ? &*profiles_ : nullptr;
}

// ---- the same-profile road

boost::asio::awaitable<std::optional<json::object>> try_swarm_chat(
    ChatState& state, std::optional<std::string> lease, std::optional<std::uint32_t> max_tokens,
    std::string hub, std::filesystem::path data_dir, std::string profile,
    std::shared_ptr<corvane_gateway::InferenceExecutor> executor,
    std::vector<NormalizedMessage> messages, DeltaEmitter delta, float temperature,
    preset::ExecutionPreset preset) {
  const auto telemetry_handle = state.telemetry();
  const auto& telemetry = *telemetry_handle;
  // Takes the place of a peer id in the shadow records for as long as no production peer has been
  // picked.
  const std::string none(texts::kNone);
  auto client = co_await tracker_client(hub, data_dir, telemetry_handle, state.identity());
  if (!client) {
    const auto error = client.error().to_string();
    telemetry.log(Level::Warn, texts::kSwarmErrorEvent,
                  {{"phase", texts::kPhaseTracker}, {"error", error}});
    // Before the plan is gathered there is nothing to attach, so the early exits pass a null plan,
    // no shadow pick and no wall time. The phase or reason is what tells them apart.
    record_shadow_failure(telemetry, nullptr, profile, none, std::nullopt, texts::kPhaseTracker,
                          std::nullopt);
    co_return std::nullopt;
  }
  std::shared_ptr<const TrackerClient> tracker = *client;
  auto peers = co_await tracker->lookup(profile, texts::kLookupLimit);
  if (!peers) {
    const auto error = peers.error().to_string();
    telemetry.log(Level::Warn, texts::kSwarmErrorEvent,
                  {{"phase", texts::kPhaseLookup}, {"error", error}});
    record_shadow_failure(telemetry, nullptr, profile, none, std::nullopt, texts::kPhaseLookup,
                          std::nullopt);
    co_return std::nullopt;
  }
  auto identity = identity_of(state, data_dir);
  if (!identity) {
    record_shadow_failure(telemetry, nullptr, profile, none, std::nullopt, texts::kReasonIdentity,
                          std::nullopt);
    co_return std::nullopt;
  }
  const auto local_peer_id = peer_id_of(identity);
  // Gathered before the pick, so that a turn without an eligible peer can still log a shadow
  // decision.
  auto plan = co_await gather_shadow_plan(state, telemetry_handle, *peers, local_peer_id, messages,
                                          max_tokens);

  auto pick = pick_swarm_peer(*peers, local_peer_id, preset);
  if (!pick) {
    auto shadow = log_shadow_decision(telemetry, plan, profile, none);
    record_shadow_failure(telemetry, &plan, profile, none, shadow, texts::kReasonNoEligiblePeer,
                          std::nullopt);
    co_return std::nullopt;
  }
  // The pick holds an index into the lookup result. The entry is copied because it has to travel
  // on in the SwarmRun.
  const PeerEntry production = (*peers)[pick->production];
  telemetry.log(Level::Info, texts::kSwarmEvent,
                {{"peer", production.peer_id}, {"addr", pick->first_dialable}});
  auto shadow = log_shadow_decision(telemetry, plan, profile, production.peer_id);

  std::vector<FamilyCohortPeer> cohort;
  for (const auto& c : pick->cohort) cohort.push_back({c.dial_addr, c.peer_id});
  // Messages, delta and lease are passed without being moved, since the run below needs them when
  // this attempt gives no reply.
  auto family = co_await try_family_verified_chat(max_tokens, state, profile, messages,
                                                  pick->preferred_dial_addr, production.peer_id,
                                                  *identity, std::move(cohort), delta, lease);
  if (family) {
    // The family reply is already a JSON object, so its members are set through put_sorted, which
    // keeps the name order that ChatReply's own records have.
    put_sorted(*family, "served_by", json::string(texts::kServedBySwarm));
    put_sorted(*family, "family_verified", true);
    co_return family;
  }
  std::string fell_back(texts::kFamilyFellBack);
  // Stored before the run starts, so the state shows that the family attempt gave way even if the
  // run then ends without a reply. The text is a named local for the same reason as the arguments
  // in pooled_executor.
  co_await state.keep_family_engage_last(std::move(fell_back));
  // Designated initialisers must follow the order in which SwarmRun declares its members; moving a
  // field there means moving it here too.
  SwarmRun run{.hub = std::move(tracker),
               .identity = std::move(*identity),
               .production = production,
               .pick = std::move(*pick),
               .plan = std::move(plan),
               .shadow_pick = std::move(shadow),
               .lease = std::move(lease),
               .max_tokens = max_tokens,
               .data_dir = std::move(data_dir),
               .profile = std::move(profile),
               .hosted = std::move(executor),
               .messages = std::move(messages),
               .delta = std::move(delta),
               .temperature = temperature};
  co_return co_await remote_run(state, std::move(run));
}

// ---- the other-profile road

boost::asio::awaitable<std::optional<json::object>> try_swarm_chat_cross(
    ChatState& state, std::optional<std::uint32_t> max_tokens, std::string hub,
    std::filesystem::path data_dir, std::string profile, std::vector<NormalizedMessage> messages,
    DeltaEmitter delta, float temperature, std::shared_ptr<TurnCatalogue> catalogue) {
  // A caller can pass the same catalogue here and to try_cross_check and so save a second read
  // from the hub. Without one, this call gets its own.
  if (!catalogue) catalogue = std::make_shared<TurnCatalogue>();
  const auto telemetry_handle = state.telemetry();
  const auto& telemetry = *telemetry_handle;
  auto client = co_await tracker_client(hub, data_dir, telemetry_handle, state.identity());
  if (!client) co_return std::nullopt;
  std::shared_ptr<const TrackerClient> tracker = *client;
  // A missing identity does not end this road yet, because a pooled executor can serve without it.
  // The null test after pooled_executor catches the case where one had to be built.
  const auto identity = identity_of(state, data_dir);
  const auto own = peer_id_of(identity);
  // The file is read through the blocking helper to keep disk waits off the coroutine's thread.
  // Capturing data_dir by reference holds because this frame awaits the read before going on.
  auto read = [&data_dir] { return read_lease_id(data_dir); };
  const auto lease_id = co_await platform::async::blocking(std::move(read));
  // Every lease below is requested with this id, so without it no candidate could be asked.
  if (!lease_id) co_return std::nullopt;

  auto scan = co_await live_cross_candidates(tracker, own, profile, *catalogue);
  const auto profiles_text = std::to_string(scan.profiles);
  const auto live_text = std::to_string(scan.candidates.size());
  telemetry.log(Level::Info, texts::kCrossEvent,
                {{"phase", texts::kPhaseScan}, {"profiles", profiles_text}, {"live", live_text}});

  // The cap counts candidates and not dials: one without a dialable address uses up a place as
  // well.
  const auto tried = std::min(scan.candidates.size(), texts::kCrossMaxCandidates);
  for (std::size_t i = 0; i < tried; ++i) {
    const auto& c = scan.candidates[i];
    const auto& peer = c.entry.peer_id;
    const auto addr = first_dialable(c.entry);
    if (!addr) continue;
    // Requested for one candidate at a time, just before its dial, so no lease is taken for
    // candidates that are not reached once an earlier one has answered.
    auto issued = co_await tracker->request_lease(*lease_id, c.profile_id);
    if (!issued) {
      const auto error = issued.error().to_string();
      telemetry.log(Level::Info, texts::kCrossEvent,
                    {{"profile", c.profile_id}, {"phase", texts::kPhaseLease}, {"error", error}});
      continue;
    }
    telemetry.log(Level::Info, texts::kCrossEvent,
                  {{"peer", peer}, {"profile", c.profile_id}, {"model", c.display_name}});
    // A null pointer makes the factory skip set_metrics for an executor it builds here.
    const std::shared_ptr<corvane_node::measure::PeerMetrics> no_metrics;
    auto executor =
        co_await pooled_executor(state, c.profile_id, peer, *addr, identity, no_metrics);
    // Unlike a refused lease or a failed dial, this ends the whole road and does not go on to the
    // next candidate.
    if (!executor) co_return std::nullopt;
    auto request = swarm_chat_request(c.profile_id, messages, std::move(issued->token), temperature,
                                      max_tokens);
    // Started afresh for each candidate, after its lease and executor are in hand. The time spent
    // on earlier candidates is not in elapsed_ms, in contrast to remote_run, where one clock
    // covers both attempts.
    const auto t0 = Clock::now();
    auto started = co_await executor->execute(std::move(request));
    if (!started) {
      const auto error = started.error().to_string();
      telemetry.log(Level::Warn, texts::kCrossEvent,
                    {{"peer", peer}, {"phase", texts::kPhaseDial}, {"error", error}});
      continue;
    }
    auto drained = co_await drain_chat(std::move(*started), delta);
    if (!drained) {
      // An error event is logged; a stream that just ended is not.
      if (drained.error().kind() != DrainError::Kind::Incomplete)
        telemetry.log(Level::Warn, texts::kCrossEvent,
                      {{"peer", peer},
                       {"phase", texts::kPhaseServe},
                       {"error", drained.error().to_string()}});
      continue;
    }
    const auto elapsed = whole_ms(Clock::now() - t0);
    // A stream that was not drained to its end has already gone on to the next candidate, so
    // receipts are handed in here for complete answers.
    report_receipt(state, *executor, data_dir, peer, tracker);
    ChatReply reply;
    reply.content = std::string(ws::trim(drained->text));
    reply.mode =
        fmt::format(texts::kModeCross, short_peer(peer), relayed_mark(*executor), c.display_name);
    reply.completion_tokens = drained->completion_tokens;
    reply.elapsed_ms = elapsed;
    reply.tokens_per_second = tokens_per_second(drained->completion_tokens, elapsed);
    reply.served_by = std::string(texts::kServedBySwarm);
    // Names the profile that really answered. It differs from the requested one, because the scan
    // left that one out.
    reply.served_profile = c.profile_id;
    reply.family_engage = not_engaged(texts::kCrossFamily);
    co_return reply.to_object();
  }
  co_return std::nullopt;
}

// ---- the cross check

namespace {

// Marks a check that gave no verdict: engaged is false and the code is the reason. The mode text
// stays as it was.
void label_cross_check(json::object& reply, std::string_view code) {
  put_sorted(reply, "cross_check", not_engaged(code).to_json());
}

// The judging prompt for `reply`, or the label code of a reply or a question that cannot be
// judged.
std::expected<std::string, std::string_view> cross_check_question(
    const json::object& reply, const std::vector<NormalizedMessage>& messages) {
  std::string_view content;
  if (const auto* c = reply.if_contains("content"); c != nullptr && c->is_string())
    content = c->as_string();
  // An error member rules the reply out even if it also carries text.
  if (reply.contains("error") || ws::trim(content).empty()) return std::unexpected(texts::kNoReply);
  std::string_view question;
  bool has_user = false;
  for (const auto& m : messages)
    if (m.role == "user") {
      // The loop does not stop at the first hit, so the last user message wins: of user,
      // assistant, user, the third is judged.
      question = m.content;
      has_user = true;
    }
  if (!has_user || ws::trim(question).empty()) return std::unexpected(texts::kNoUserTurn);
  // `question` and `content` are views into the arguments. The returned string owns its text, so
  // the prompt stays good while the reply is being changed later.
  return std::string(cross_check_prompt(question, content));
}

// Where the remote judge got to: the reply carries the outcome, or the first reason no remote
// judge answered.
struct RemoteJudge {
  // True once the reply carries its cross_check label, be it a verdict or the identity code.
  // try_cross_check then stops without asking the own model.
  bool settled = false;
  // ask_remote_judge has to fill this when `settled` is false, as try_remote_judge dereferences it
  // on that path without a test.
  std::optional<std::string_view> recorded;
};

// One remote judge's verdict on `prompt`, on a lease for its profile.
boost::asio::awaitable<RemoteJudge> ask_remote_judge(
    ChatState& state, const CrossCandidate& c, const std::optional<InstallationIdentity>& identity,
    std::string lease, const std::string& prompt,
    const std::shared_ptr<const TrackerClient>& tracker, const std::filesystem::path& data_dir,
    json::object& reply) {
  const auto telemetry_handle = state.telemetry();
  const auto& telemetry = *telemetry_handle;
  const auto& peer = c.entry.peer_id;
  // Dereferenced without a test: the caller must have checked that this entry has a dialable
  // address, as try_remote_judge does.
  const std::string addr = *first_dialable(c.entry);
  const std::shared_ptr<corvane_node::measure::PeerMetrics> no_metrics;
  auto executor = co_await pooled_executor(state, c.profile_id, peer, addr, identity, no_metrics);
  if (!executor) {
    // A missing identity settles the check with its own label, so the node's hosted model is not
    // asked in this case.
    label_cross_check(reply, texts::kCheckIdentity);
    co_return RemoteJudge{true, std::nullopt};
  }
  corvane_gateway::NormalizedRequest r;
  r.request_id = random_request_id(texts::kCrossIdPrefix);
  r.model = c.profile_id;
  // The judge gets the prompt as a single user message; the rest of the conversation is not sent.
  r.messages = {{"user", prompt}};
  // Temperature 0 asks for the most likely token at each step, which keeps the verdict from
  // depending on sampling.
  r.temperature = 0.0F;
  r.top_p = 1.0F;
  r.top_k = 40;
  r.max_tokens = texts::kCheckMaxTokens;
  r.deadline_ms = texts::kCheckDeadlineMs;
  r.stream = true;
  r.seed = std::nullopt;
  r.capability_token = std::move(lease);
  auto started = co_await executor->execute(std::move(r));
  if (!started) {
    const auto error = started.error().to_string();
    telemetry.log(Level::Warn, texts::kCheckEvent,
                  {{"peer", peer}, {"phase", texts::kPhaseDial}, {"error", error}});
    // The reply is left untouched here, so that the node's own model can still label it.
    co_return RemoteJudge{false, texts::kDialFailed};
  }
  const auto text = co_await judge_text(std::move(*started), telemetry, peer);
  // Handed in before the verdict is parsed: the peer has served the lease whatever its text turns
  // out to say.
  report_receipt(state, *executor, data_dir, peer, tracker);
  const auto verdict = parse_cross_check_verdict(text);
  merge_verdict(reply, verdict, c.display_name, json::string(short_peer(peer)),
                texts::kOriginRemote);
  telemetry.log(Level::Info, texts::kCheckEvent,
                {{"peer", peer},
                 {"profile", c.profile_id},
                 {"model", c.display_name},
                 {"verdict", verdict.word}});
  co_return RemoteJudge{true, std::nullopt};
}

// The remote judge: the first live peer of another profile than the one that answered.
boost::asio::awaitable<RemoteJudge> try_remote_judge(
    ChatState& state, std::shared_ptr<const TrackerClient> tracker,
    const std::filesystem::path& data_dir, const std::string& answered_profile,
    const std::string& prompt, TurnCatalogue& catalogue, json::object& reply) {
  // Having no tracker is an ordinary case: try_cross_check passes null when the client could not
  // be made and expects this code back.
  if (!tracker) co_return RemoteJudge{false, texts::kTrackerUnavailable};
  const auto telemetry_handle = state.telemetry();
  const auto& telemetry = *telemetry_handle;
  std::optional<std::string_view> recorded;
  // Keeps the first code and ignores later ones. With neither a lease id nor a candidate, kNoLease
  // is recorded first, and the kNoVerifierPeer that follows does not replace it.
  const auto record = [&recorded](std::string_view code) {
    if (!recorded) recorded = code;
  };
  const auto identity = identity_of(state, data_dir);
  auto read = [&data_dir] { return read_lease_id(data_dir); };
  const auto lease_id = co_await platform::async::blocking(std::move(read));
  // The scan runs even without a lease id, so that the start event can still report how many
  // remote judges were live.
  auto scan =
      co_await live_cross_candidates(tracker, peer_id_of(identity), answered_profile, catalogue);
  const auto live_text = std::to_string(scan.candidates.size());
  telemetry.log(Level::Info, texts::kCheckEvent,
                {{"phase", texts::kPhaseStart}, {"remote_live", live_text}});
  if (!lease_id) record(texts::kNoLease);
  if (scan.candidates.empty() || !lease_id) {
    record(texts::kNoVerifierPeer);
    co_return RemoteJudge{false, recorded};
  }
  // Just the front candidate is tried. When its lease is refused or its dial fails, the check
  // moves on to the own model and not to the next candidate.
  const auto& c = scan.candidates.front();
  if (!first_dialable(c.entry)) {
    record(texts::kNoDialableAddr);
    co_return RemoteJudge{false, recorded};
  }
  auto issued = co_await tracker->request_lease(*lease_id, c.profile_id);
  if (!issued) {
    record(texts::kLeaseRefused);
    const auto error = issued.error().to_string();
    telemetry.log(Level::Info, texts::kCheckEvent,
                  {{"phase", texts::kPhaseLease}, {"profile", c.profile_id}, {"error", error}});
    co_return RemoteJudge{false, recorded};
  }
  auto judged = co_await ask_remote_judge(state, c, identity, std::move(issued->token), prompt,
                                          tracker, data_dir, reply);
  if (!judged.settled) record(*judged.recorded);
  co_return RemoteJudge{judged.settled, recorded};
}

// The text the node's own hosted model answers to `prompt` through its loopback gateway, or the
// label code of a judge that gave none.
boost::asio::awaitable<std::expected<std::string, std::string_view>> ask_own_model(
    const corvane_telemetry::Telemetry& telemetry, const std::string& hosted_profile,
    const std::string& gateway_addr, const std::string& prompt, std::string_view failed) {
  // The client is built for this one request, so the judge's timeout applies to it alone.
  auto http =
      corvane_dns::apply(platform::http::Client::builder().timeout(texts::kLocalJudgeTimeout))
          .build();
  // A client that cannot be built and an empty answer have codes of their own. Dial, status and
  // body failures return `failed`, the code left by the remote attempt, so the label names the
  // earlier cause and the log the later one.
  if (!http) co_return std::unexpected(texts::kVerifierHttp);
  json::object body;
  body.emplace("max_tokens", texts::kCheckMaxTokens);
  body.emplace("messages", json::array{json::object{{"content", prompt}, {"role", "user"}}});
  body.emplace("model", hosted_profile);
  // Without streaming the answer comes as one JSON body, which the parse below depends on.
  body.emplace("stream", false);
  body.emplace("temperature", 0.0);
  auto post = platform::http::Request::post(fmt::format(texts::kChatCompletionsUrl, gateway_addr));
  post.json(body);
  auto sent = co_await http->send(std::move(post));
  if (!sent) {
    const auto error = sent.error().to_string();
    telemetry.log(Level::Warn, texts::kCheckEvent,
                  {{"phase", texts::kPhaseLocalDial}, {"error", error}});
    co_return std::unexpected(failed);
  }
  if (sent->status() < 200 || sent->status() > 299) {
    const auto status = status_text(sent->status());
    telemetry.log(Level::Warn, texts::kCheckEvent,
                  {{"phase", texts::kPhaseLocalStatus}, {"status", status}});
    co_return std::unexpected(failed);
  }
  auto text = co_await sent->text();
  boost::system::error_code ec;
  json::value parsed;
  // The overload with an error code reports malformed JSON through `ec` instead of throwing. It
  // runs only when the body could be read, and the test below covers both failures.
  if (text) parsed = json::parse(*text, ec);
  if (!text || ec) {
    const auto error = text ? ec.message() : text.error().to_string();
    telemetry.log(Level::Warn, texts::kCheckEvent,
                  {{"phase", texts::kPhaseLocalBody}, {"error", error}});
    co_return std::unexpected(failed);
  }
  // Walks to choices[0].message.content and checks the type at each step. Any mismatch, such as an
  // empty choices array, leaves the view empty and ends in the same code as a blank answer.
  std::string_view judged;
  if (const auto* o = parsed.if_object())
    if (const auto* choices = o->if_contains("choices");
        choices && choices->is_array() && !choices->as_array().empty())
      if (const auto* first = choices->as_array().front().if_object())
        if (const auto* message = first->if_contains("message"); message && message->is_object())
          if (const auto* c = message->as_object().if_contains("content"); c && c->is_string())
            judged = c->as_string();
  if (ws::trim(judged).empty()) co_return std::unexpected(texts::kVerifierEmpty);
  // `judged` is a view into `parsed`, which ends with this frame, so the text is copied out.
  co_return std::string(judged);
}

// The catalogue name of the node's own hosted profile, or a name for it.
boost::asio::awaitable<std::string> own_model_name(
    const std::shared_ptr<const TrackerClient>& tracker, const std::string& hosted_profile,
    TurnCatalogue& catalogue) {
  // This name stays when there is no tracker, when the catalogue could not be read or when the
  // profile is not listed.
  std::string by(texts::kOwnHostedModel);
  if (!tracker) co_return by;
  // With a tracker present, the remote scan has already asked this catalogue, so the name comes
  // from the stored result without another hub call.
  auto listed = co_await catalogue.active(*tracker);
  if (listed)
    for (const auto& l : *listed)
      if (l.profile_id == hosted_profile) {
        by = l.display_name;
        break;
      }
  co_return by;
}

}  // namespace

// Leaves a cross_check label on the reply in each of its outcomes: a reply that cannot be judged,
// a settled remote attempt, no usable own model, or the own model's verdict or failure. The reply
// is taken by reference and changed after suspensions, so the caller must keep it alive and leave
// it alone until the coroutine ends.
boost::asio::awaitable<void> try_cross_check(ChatState& state,
                                             std::optional<std::string> hosted_profile,
                                             std::string hub, std::filesystem::path data_dir,
                                             std::string answered_profile, std::string gateway_addr,
                                             std::vector<NormalizedMessage> messages,
                                             json::object& reply,
                                             std::shared_ptr<TurnCatalogue> catalogue) {
  if (!catalogue) catalogue = std::make_shared<TurnCatalogue>();
  const auto telemetry_handle = state.telemetry();
  const auto question = cross_check_question(reply, messages);
  if (!question) {
    label_cross_check(reply, question.error());
    co_return;
  }
  const std::string& prompt = *question;

  auto client = co_await tracker_client(hub, data_dir, telemetry_handle, state.identity());
  std::shared_ptr<const TrackerClient> tracker;
  // A failed client does not end the check. The pointer stays null, the remote attempt turns that
  // into a code, and the own model may still judge.
  if (client) tracker = *client;
  const auto remote = co_await try_remote_judge(state, tracker, data_dir, answered_profile, prompt,
                                                *catalogue, reply);
  if (remote.settled) co_return;

  // The node's own hosted model, when it is not the one that answered.
  const std::string_view failed = remote.recorded.value_or(texts::kNoVerifier);
  if (!hosted_profile || *hosted_profile == answered_profile) {
    label_cross_check(reply, failed);
    co_return;
  }
  const auto by = co_await own_model_name(tracker, *hosted_profile, *catalogue);
  auto judged =
      co_await ask_own_model(*telemetry_handle, *hosted_profile, gateway_addr, prompt, failed);
  if (!judged) {
    label_cross_check(reply, judged.error());
    co_return;
  }
  const auto verdict = parse_cross_check_verdict(*judged);
  // The peer is null because the verdict came from this node; the origin says the same in words.
  merge_verdict(reply, verdict, by, nullptr, texts::kOriginLocal);
  telemetry_handle->log(
      Level::Info, texts::kCheckEvent,
      {{"model", by}, {"verdict", verdict.word}, {"origin", texts::kOriginLocal}});
}

}  // namespace corvane_desktop::chat
