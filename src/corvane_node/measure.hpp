// Smoothed measurements of the remote peers this node has used: round trips and failures per
// peer, completion timings per (peer, profile). With a store every new value is also written
// to the state file, so the values survive restarts.
//
// Every call may touch SQLite and blocks: callers on the run time use the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_store/store.hpp"
#include "corvane_transport/observe.hpp"
#include "corvane_transport/transport.hpp"
#include "platform/async/poison.hpp"

namespace corvane_telemetry {
class Telemetry;
}

namespace corvane_node::measure {

struct ProfileState {
  std::optional<double> ttft_ms;
  std::optional<double> itl_mean_ms;
  std::optional<double> total_ms;
  std::optional<double> prefill_tokens_per_ms;
  std::optional<double> decode_tokens_per_ms;
  std::optional<double> advertised_queue_ms;  // latest advertised, not smoothed
  std::optional<std::uint64_t> last_completion_unix_ms;
  std::uint64_t completion_count = 0;
};

struct PeerState {
  std::optional<double> rtt_p50_ms;
  std::optional<double> rtt_p95_ms;
  std::optional<double> rtt_jitter_ms;
  std::optional<std::uint64_t> last_rtt_unix_ms;
  std::map<std::string, ProfileState, std::less<>> profiles;
  std::uint64_t failure_count = 0;
  std::uint64_t rtt_samples = 0;
};

// The first sample as it is, then 0.7 * old + 0.3 * sample.
double smooth(std::optional<double> old, double sample);

class PeerMetrics {
 public:
  using PeerMap = std::map<std::string, PeerState, std::less<>>;

  static std::shared_ptr<PeerMetrics> memory(std::shared_ptr<corvane_telemetry::Telemetry> telemetry);
  // Never fails: a store that cannot be opened leaves the instance memory-only (and logged).
  static std::shared_ptr<PeerMetrics> with_store(
      std::shared_ptr<corvane_telemetry::Telemetry> telemetry, const std::filesystem::path& path);

  void record_rtt(std::string_view peer_id, const corvane_transport::transport::Stats& stats);
  // `stage`: "dial", "send", "stream_read" or "rtt_probe".
  void record_failure(std::string_view peer_id, std::string_view stage);
  void record_completion(const corvane_transport::observe::CompletionObservation& observation);

  // The stored state of a peer not yet in `peers`, when the store holds anything for it.
  std::optional<PeerState> hydrate_from_store(std::string_view peer_id, const PeerMap& peers);
  void hydrate_all_from_store();

  void persist_peer_metric(std::string_view peer_id, std::string_view key, double value);
  // The known keys that have a value, in one transaction; the others are left out.
  void persist_profile_metrics(
      std::string_view peer_id, std::string_view profile_id,
      std::span<const std::pair<std::string_view, std::optional<double>>> values);
  // true (and logged) when `key` is not one of the eleven metric keys.
  bool refuse_unknown_metric(std::string_view key) const;

  corvane_transport::observe::PeerObservations observe(std::string_view peer_id);

  bool has_store() const noexcept { return store_ != nullptr; }

  PeerMetrics(std::shared_ptr<corvane_telemetry::Telemetry> telemetry,
              std::optional<corvane_store::Store> store);

 private:
  // The peer's entry under the held map lock, hydrated from the store on first use.
  PeerState& entry(PeerMap& peers, std::string_view peer_id);

  std::shared_ptr<corvane_telemetry::Telemetry> telemetry_;
  std::mutex peers_mutex_;
  PeerMap peers_;
  std::unique_ptr<platform::async::PoisonMutex<corvane_store::Store>> store_;
};

}  // namespace corvane_node::measure
