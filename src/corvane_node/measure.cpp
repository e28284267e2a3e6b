/*
 * Folds each new measurement into a map of per-peer state held under peers_mutex_, and writes the
 * results to an optional store. The three record methods share one path: lock the map, get the
 * peer through entry(), update it, copy the new values out, unlock, then persist and log. The only
 * store access made under the map lock is the read that hydrates a peer. That fixes the lock order
 * as peers_mutex_ first, then the store's lock. Stored values pass through doubles, so counts are
 * converted on the way out and back.
 */
#include "corvane_node/measure.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "corvane_node/measure_texts.hpp"
#include "corvane_telemetry/telemetry.hpp"

namespace corvane_node::measure {
namespace {

namespace texts = measure_texts;
using corvane_telemetry::Level;

// These four are stored per peer with upsert_ewma and read back one by one with get_ewma.
constexpr std::array<std::string_view, 4> kPeerKeys = {
    texts::kRttP50, texts::kRttP95, texts::kRttJitter, texts::kFailureCount};
// These seven are stored per (peer, profile). A new key must also be added to put_profile_value
// and to the values array in record_completion, or it is not restored or not written.
constexpr std::array<std::string_view, 7> kProfileKeys = {
    texts::kTtft,         texts::kItlMean,        texts::kTotal,          texts::kPrefillRate,
    texts::kDecodeRate,   texts::kAdvertisedQueue, texts::kCompletionCount};

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, because a negative count cast to unsigned would become a huge
  // timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Stays at the maximum, since a wrap would turn a very high count into 0.
std::uint64_t saturating_add_one(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// A stored f64 back to a count: NaN and negatives are 0, anything too large the maximum.
std::uint64_t count_from_f64(double value) {
  // Written as a negated comparison because every comparison with NaN is false, so `value <= 0`
  // would let NaN through to the cast.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double, one more than the type can hold. Casting such a value
  // is undefined, so it has to be caught before the cast below.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Maps a stored row back to its field. A key outside the profile list changes nothing, and only
// the count needs a conversion.
void put_profile_value(ProfileState& state, std::string_view key, double value) {
  if (key == texts::kTtft) state.ttft_ms = value;
  else if (key == texts::kItlMean) state.itl_mean_ms = value;
  else if (key == texts::kTotal) state.total_ms = value;
  else if (key == texts::kPrefillRate) state.prefill_tokens_per_ms = value;
  else if (key == texts::kDecodeRate) state.decode_tokens_per_ms = value;
  else if (key == texts::kAdvertisedQueue) state.advertised_queue_ms = value;
  else if (key == texts::kCompletionCount) state.completion_count = count_from_f64(value);
}

bool is_profile_key(std::string_view key) {
  for (auto known : kProfileKeys)
    if (known == key) return true;
  return false;
}

}  // namespace

// An absent old value differs from an old value of 0: with no old value a sample of 10 gives 10,
// with an old 0 it gives 3. With an old 10, a sample of 20 gives 13.
double smooth(std::optional<double> old, double sample) {
  return old ? 0.7 * *old + 0.3 * sample : sample;
}

PeerMetrics::PeerMetrics(std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
                         std::optional<corvane_store::Store> store)
    : telemetry_(std::move(telemetry)) {
  // Without a store the pointer stays null, and that null is what has_store() and the persist
  // methods test for memory-only mode.
  if (store)
    store_ = std::make_unique<platform::async::PoisonMutex<corvane_store::Store>>(
        std::move(*store));
}

std::shared_ptr<PeerMetrics> PeerMetrics::memory(
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry) {
  return std::make_shared<PeerMetrics>(std::move(telemetry), std::nullopt);
}

std::shared_ptr<PeerMetrics> PeerMetrics::with_store(
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, const std::filesystem::path& path) {
  auto opened = corvane_store::Store::open(path);
  std::optional<corvane_store::Store> store;
  if (opened) {
    store.emplace(std::move(*opened));
  } else {
    const auto error = opened.error().to_string();
    // Has to come before the make_shared call, which moves `telemetry` away.
    telemetry->log(Level::Warn, texts::kEventStoreUnavailable,
                   {{"error", error}, {"mode", texts::kMemoryOnly}});
  }
  auto metrics = std::make_shared<PeerMetrics>(std::move(telemetry), std::move(store));
  // Runs before the instance is handed out, so the first observe() already shows the peers found
  // in the store.
  metrics->hydrate_all_from_store();
  return metrics;
}

// A key from either list passes. Called before the store lock is taken, so a refused key costs no
// wait on the store.
bool PeerMetrics::refuse_unknown_metric(std::string_view key) const {
  for (auto known : kPeerKeys)
    if (known == key) return false;
  if (is_profile_key(key)) return false;
  // The event carries the length of the key and not its text: "bogus_key" is logged as 9.
  const auto length = std::to_string(key.size());
  telemetry_->log(Level::Warn, texts::kEventInvalidKey, {{"metric_len", length}});
  return true;
}

// Takes the store's lock itself, so the caller must not hold it. When `peers` is the shared map,
// the caller must hold peers_mutex_.
std::optional<PeerState> PeerMetrics::hydrate_from_store(std::string_view peer_id,
                                                         const PeerMap& peers) {
  if (peers.contains(peer_id) || !store_) return std::nullopt;
  auto store = store_->lock();
  if (!store) return std::nullopt;
  // Sample counts and timestamps have no stored key, so they keep their defaults: rtt_samples
  // restarts at 0 and the last times are empty.
  PeerState state;
  // A failed read and a missing row both come out as no value, so one bad read does not stop the
  // others.
  auto read = [&](std::string_view key) -> std::optional<double> {
    auto value = (*store)->get_ewma(peer_id, key);
    return value ? *value : std::nullopt;
  };
  state.rtt_p50_ms = read(texts::kRttP50);
  state.rtt_p95_ms = read(texts::kRttP95);
  state.rtt_jitter_ms = read(texts::kRttJitter);
  if (auto failures = read(texts::kFailureCount)) state.failure_count = count_from_f64(*failures);
  if (auto rows = (*store)->peer_metrics_for(peer_id)) {
    for (const auto& row : *rows) {
      // Tested before the lookup below, because profiles[...] creates an entry and an unknown
      // metric would leave an empty profile behind.
      if (!is_profile_key(row.metric)) continue;
      put_profile_value(state.profiles[row.profile_id], row.metric, row.value);
    }
  }
  if (state.rtt_p50_ms || state.rtt_p95_ms || state.failure_count != 0 || !state.profiles.empty())
    return state;
  return std::nullopt;
}

void PeerMetrics::hydrate_all_from_store() {
  if (!store_) return;
  std::vector<std::string> ids;
  {
    // The store's lock is held for this block only. hydrate_from_store takes it again for each
    // peer, and holding it while waiting for peers_mutex_ would reverse the lock order used by
    // entry().
    auto store = store_->lock();
    if (!store) return;
    auto listed = (*store)->persisted_peer_ids();
    if (!listed) return;
    ids = std::move(*listed);
  }
  if (ids.empty()) return;
  std::lock_guard lock(peers_mutex_);
  for (const auto& id : ids) {
    if (auto state = hydrate_from_store(id, peers_)) {
      peers_.emplace(id, std::move(*state));
    } else {
      // Reached when the peer is already in the map or when nothing usable was stored. try_emplace
      // leaves an existing entry untouched and otherwise adds an empty one.
      peers_.try_emplace(id);
    }
  }
}

// The reference stays valid while other peers are inserted, since std::map does not move its
// nodes, but it may be used only while the map lock is held.
PeerState& PeerMetrics::entry(PeerMap& peers, std::string_view peer_id) {
  auto found = peers.find(peer_id);
  if (found != peers.end()) return found->second;
  auto state = hydrate_from_store(peer_id, peers);
  return peers.emplace(std::string(peer_id), state ? std::move(*state) : PeerState{})
      .first->second;
}

void PeerMetrics::persist_peer_metric(std::string_view peer_id, std::string_view key,
                                      double value) {
  // The key is checked first, so an unknown key is logged even in memory-only mode.
  if (refuse_unknown_metric(key) || !store_) return;
  auto store = store_->lock();
  if (!store) return;
  // A failed write is only logged. The value in memory stands, and the next record for this key
  // writes again.
  if (auto written = (*store)->upsert_ewma(peer_id, key, value); !written) {
    const auto error = written.error().to_string();
    telemetry_->log(Level::Warn, texts::kEventPersistFailed, {{"metric", key}, {"error", error}});
  }
}

void PeerMetrics::persist_profile_metrics(
    std::string_view peer_id, std::string_view profile_id,
    std::span<const std::pair<std::string_view, std::optional<double>>> values) {
  // Checked before the keys, so in memory-only mode this returns without logging anything.
  if (!store_) return;
  std::vector<std::pair<std::string_view, double>> known;
  known.reserve(values.size());
  // The value is tested first, so an absent one is skipped without a log line. An unknown key
  // drops only itself, and the rest are still written.
  for (const auto& [key, value] : values)
    if (value && !refuse_unknown_metric(key)) known.emplace_back(key, *value);
  if (known.empty()) return;
  auto store = store_->lock();
  if (!store) return;
  if (auto written = (*store)->upsert_peer_metrics(peer_id, profile_id, known); !written) {
    const auto error = written.error().to_string();
    // The keys share one write, so one failure gives a warning for each of them with the same
    // error text.
    for (const auto& [key, value] : known)
      telemetry_->log(Level::Warn, texts::kEventPersistFailed, {{"metric", key}, {"error", error}});
  }
}

// Smooths the three round-trip figures separately and keeps copies of the results, so the writes
// and the log line need no access to the map after unlocking.
void PeerMetrics::record_rtt(std::string_view peer_id,
                             const corvane_transport::transport::Stats& stats) {
  const auto now = unix_ms_now();
  double p50 = 0;
  double p95 = 0;
  double jitter = 0;
  {
    std::lock_guard lock(peers_mutex_);
    auto& state = entry(peers_, peer_id);
    state.rtt_p50_ms = p50 = smooth(state.rtt_p50_ms, stats.p50);
    state.rtt_p95_ms = p95 = smooth(state.rtt_p95_ms, stats.p95);
    state.rtt_jitter_ms = jitter = smooth(state.rtt_jitter_ms, stats.jitter);
    state.rtt_samples = saturating_add_one(state.rtt_samples);
    state.last_rtt_unix_ms = now;
  }
  persist_peer_metric(peer_id, texts::kRttP50, p50);
  persist_peer_metric(peer_id, texts::kRttP95, p95);
  persist_peer_metric(peer_id, texts::kRttJitter, jitter);
  // Of the smoothed figures only p50 is logged. The p95 and jitter in the event are those of this
  // probe, and the metric below takes the raw p50 too.
  const auto probe_p50 = fmt::format("{:.3f}", stats.p50);
  const auto ewma_p50 = fmt::format("{:.3f}", p50);
  const auto probe_p95 = fmt::format("{:.3f}", stats.p95);
  const auto probe_jitter = fmt::format("{:.3f}", stats.jitter);
  telemetry_->log(Level::Info, texts::kEventRtt,
                  {{"peer", peer_id},
                   {"probe_p50_ms", probe_p50},
                   {"ewma_p50_ms", ewma_p50},
                   {"p95_ms", probe_p95},
                   {"jitter_ms", probe_jitter}});
  telemetry_->metrics().observe_ms(texts::kMetricRttP50, stats.p50);
}

void PeerMetrics::record_failure(std::string_view peer_id, std::string_view stage) {
  std::uint64_t failures = 0;
  {
    std::lock_guard lock(peers_mutex_);
    auto& state = entry(peers_, peer_id);
    state.failure_count = failures = saturating_add_one(state.failure_count);
  }
  // A saturated count becomes 2^64 as a double, and count_from_f64 turns that back into the
  // maximum when it is read.
  persist_peer_metric(peer_id, texts::kFailureCount, static_cast<double>(failures));
  telemetry_->log(Level::Warn, texts::kEventFailure, {{"peer", peer_id}, {"stage", stage}});
}

// Updates one profile of the peer, creating it on its first completion, then persists and logs
// from a copy taken under the lock.
void PeerMetrics::record_completion(
    const corvane_transport::observe::CompletionObservation& observation) {
  const auto now = unix_ms_now();
  ProfileState profile;
  {
    std::lock_guard lock(peers_mutex_);
    auto& state = entry(peers_, observation.peer_id);
    auto& current = state.profiles[observation.profile_id];
    current.ttft_ms = smooth(current.ttft_ms, observation.ttft_ms);
    current.total_ms = smooth(current.total_ms, observation.total_ms);
    current.itl_mean_ms = smooth(current.itl_mean_ms, observation.itl_mean_ms);
    if (const auto& usage = observation.usage) {
      // Both tests are needed: a zero time would divide by zero, and a zero token count would pull
      // the rate towards 0. A skipped rate keeps its old value. 40 tokens in 20 ms give a sample
      // of 2.0.
      if (usage->prompt_tokens != 0 && usage->prefill_ms > 0)
        current.prefill_tokens_per_ms =
            smooth(current.prefill_tokens_per_ms, usage->prompt_tokens / usage->prefill_ms);
      if (usage->completion_tokens != 0 && usage->decode_ms > 0)
        current.decode_tokens_per_ms =
            smooth(current.decode_tokens_per_ms, usage->completion_tokens / usage->decode_ms);
    }
    // The newest figure replaces the old one, and a completion without one keeps the last known.
    if (observation.advertised_queue_ms)
      current.advertised_queue_ms = static_cast<double>(*observation.advertised_queue_ms);
    current.completion_count = saturating_add_one(current.completion_count);
    current.last_completion_unix_ms = now;
    // One copy taken under the lock, so the seven values written below belong to the same update
    // even if another completion arrives meanwhile.
    profile = current;
  }
  const auto& peer = observation.peer_id;
  const auto& id = observation.profile_id;
  // One commit for the lot: each of its own waited on the disk before the stream's end.
  const std::pair<std::string_view, std::optional<double>> values[] = {
      {texts::kTtft, profile.ttft_ms},
      {texts::kItlMean, profile.itl_mean_ms},
      {texts::kTotal, profile.total_ms},
      {texts::kPrefillRate, profile.prefill_tokens_per_ms},
      {texts::kDecodeRate, profile.decode_tokens_per_ms},
      {texts::kAdvertisedQueue, profile.advertised_queue_ms},
      {texts::kCompletionCount, static_cast<double>(profile.completion_count)},
  };
  persist_profile_metrics(peer, id, values);

  // The prefix and the text form one field: a success with the text "stop" is logged as "ok:stop".
  const auto outcome = (observation.outcome.success ? std::string(texts::kOutcomeOk)
                                                     : std::string(texts::kOutcomeError)) +
                       observation.outcome.text;
  const auto ttft = fmt::format("{:.1f}", observation.ttft_ms);
  const auto itl = fmt::format("{:.3f}", observation.itl_mean_ms);
  const auto total = fmt::format("{:.1f}", observation.total_ms);
  const auto deltas = std::to_string(observation.token_deltas);
  // Taken from this observation and not from the kept state, so the log says unknown even when an
  // earlier figure is still held.
  const auto queue = observation.advertised_queue_ms
                         ? std::to_string(*observation.advertised_queue_ms)
                         : std::string(texts::kUnknown);
  telemetry_->log(Level::Info, texts::kEventCompletion,
                  {{"peer", peer},
                   {"outcome", outcome},
                   {"ttft_ms", ttft},
                   {"itl_mean_ms", itl},
                   {"total_ms", total},
                   {"token_deltas", deltas},
                   {"advertised_queue_ms", queue}});
  telemetry_->metrics().observe_ms(texts::kMetricTtft, observation.ttft_ms);
  telemetry_->metrics().observe_ms(texts::kMetricTotal, observation.total_ms);
}

// Builds the answer from the map alone and returns copies, so the caller can use it without the
// lock.
corvane_transport::observe::PeerObservations PeerMetrics::observe(std::string_view peer_id) {
  corvane_transport::observe::PeerObservations out;
  std::lock_guard lock(peers_mutex_);
  const auto& state = peers_.try_emplace(std::string(peer_id)).first->second;
  out.rtt_p50_ms = state.rtt_p50_ms;
  out.rtt_p95_ms = state.rtt_p95_ms;
  out.rtt_jitter_ms = state.rtt_jitter_ms;
  out.last_rtt_unix_ms = state.last_rtt_unix_ms;
  out.peer_id = std::string(peer_id);
  for (const auto& [id, profile] : state.profiles) {
    corvane_transport::observe::ProfileObservations item;
    item.ttft_ms = profile.ttft_ms;
    item.itl_mean_ms = profile.itl_mean_ms;
    item.total_ms = profile.total_ms;
    item.prefill_tokens_per_ms = profile.prefill_tokens_per_ms;
    item.decode_tokens_per_ms = profile.decode_tokens_per_ms;
    // Held as a double like the other stored figures, and turned back into a whole number here.
    if (profile.advertised_queue_ms) item.advertised_queue_ms = count_from_f64(*profile.advertised_queue_ms);
    item.last_completion_unix_ms = profile.last_completion_unix_ms;
    item.profile_id = id;
    item.completion_count = profile.completion_count;
    out.profiles.push_back(std::move(item));
  }
  out.rtt_samples = state.rtt_samples;
  out.failure_count = state.failure_count;
  return out;
}

}  // namespace corvane_node::measure
