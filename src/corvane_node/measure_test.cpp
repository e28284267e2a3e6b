/*
 * Checks the measurements from three sides: the state file read through a second Store, the event
 * lines caught in a memory sink, and what observe() returns. The fixture gives each test its own
 * directory and telemetry, so stored rows and events do not leak between tests. The store tests
 * cover smoothing, restart, hydration, saturation and refused keys; the last two cover running
 * without a store.
 */
#include "corvane_node/measure.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "corvane_node/test_support.hpp"
#include "corvane_store/store.hpp"
#include "corvane_telemetry/telemetry.hpp"

namespace corvane_node::measure {
namespace {

using corvane_transport::observe::CompletionObservation;
using corvane_transport::observe::CompletionOutcome;
using corvane_transport::observe::CompletionUsage;
using corvane_transport::transport::Stats;

constexpr std::string_view kPeer = "12D3KooWPeerA";
constexpr std::string_view kProfile = "tiny-q4";

// Matches the serialized event member with its quotes, so an event whose name merely starts the
// same is not picked up.
std::vector<std::string> lines_with(const corvane_telemetry::MemSink& ring,
                                    std::string_view event) {
  std::vector<std::string> out;
  const auto needle = "\"event\":\"" + std::string(event) + "\"";
  for (auto& line : ring.lines())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool has(const std::string& line, std::string_view member) {
  return line.find(member) != std::string::npos;
}

// Only the first-token time, usage and queue vary. The total is four times `ttft`, so 100 is
// logged as 400.0, and the other fields are fixed.
CompletionObservation completion(double ttft, std::optional<CompletionUsage> usage,
                                 std::optional<std::uint64_t> queue) {
  CompletionObservation out;
  out.outcome = CompletionOutcome::ok("stop");
  out.usage = usage;
  out.advertised_queue_ms = queue;
  out.peer_id = std::string(kPeer);
  out.profile_id = std::string(kProfile);
  out.ttft_ms = ttft;
  out.total_ms = ttft * 4;
  out.itl_mean_ms = 2.5;
  out.token_deltas = 7;
  return out;
}

class PeerMetricsStore : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "state.sqlite"; }
  // Opens the same file again beside the instance under test, so a check sees what was written to
  // the file and not what the map holds.
  corvane_store::Store reopen() const { return corvane_store::Store::open(file()).value(); }

  testing::TempDir dir_;
  std::pair<std::shared_ptr<corvane_telemetry::Telemetry>,
            std::shared_ptr<corvane_telemetry::MemSink>>
      telemetry_ = corvane_telemetry::Telemetry::memory();
};

TEST_F(PeerMetricsStore, RoundTripsSmoothAndPersistWithTheirEvent) {
  auto metrics = PeerMetrics::with_store(telemetry_.first, file());
  ASSERT_TRUE(metrics->has_store());
  metrics->record_rtt(kPeer, Stats{10, 30, 4});
  metrics->record_rtt(kPeer, Stats{20, 40, 2});

  auto store = reopen();
  // The second probe is blended into the first: 0.7 * 10 + 0.3 * 20 = 13, 0.7 * 30 + 0.3 * 40 = 33
  // and 0.7 * 4 + 0.3 * 2 = 3.4.
  EXPECT_DOUBLE_EQ(store.get_ewma(kPeer, "rtt_p50_ms").value().value(), 13.0);
  EXPECT_DOUBLE_EQ(store.get_ewma(kPeer, "rtt_p95_ms").value().value(), 33.0);
  EXPECT_DOUBLE_EQ(store.get_ewma(kPeer, "rtt_jitter_ms").value().value(), 3.4);

  const auto events = lines_with(*telemetry_.second, "net.rtt");
  ASSERT_EQ(events.size(), 2U);
  // One string spans several members, so it also pins their order. Only the ewma member is
  // smoothed; the others are the second probe's own figures.
  EXPECT_TRUE(has(events[1], "\"probe_p50_ms\":\"20.000\",\"ewma_p50_ms\":\"13.000\","
                             "\"p95_ms\":\"40.000\",\"jitter_ms\":\"2.000\""));
  const auto seen = metrics->observe(kPeer);
  EXPECT_EQ(seen.rtt_samples, 2U);
  EXPECT_TRUE(seen.last_rtt_unix_ms.has_value());
  // The metric sums raw probes, 10 + 20. Smoothed values would have given 10 + 13 = 23.
  EXPECT_EQ(telemetry_.first->metrics().observation("net.rtt.p50")->total_ms, 30.0);
}

TEST_F(PeerMetricsStore, CompletionsKeepRatesAndAdvertisedQueueWhenASampleLacksThem) {
  auto metrics = PeerMetrics::with_store(telemetry_.first, file());
  // 40 prompt tokens in 20 ms and 10 completion tokens in 5 ms both give a rate of 2.0, which the
  // later completions must not change.
  metrics->record_completion(completion(100, CompletionUsage{40, 10, 20, 5}, 250));
  // No prompt tokens, no decode time, no advertised queue: those values stay as they were.
  metrics->record_completion(completion(200, CompletionUsage{0, 10, 20, 0}, std::nullopt));
  metrics->record_completion(completion(200, std::nullopt, std::nullopt));

  auto rows = reopen().peer_metrics_for(kPeer).value();
  std::map<std::string, double> stored;
  for (const auto& row : rows) {
    EXPECT_EQ(row.profile_id, kProfile);
    stored[row.metric] = row.value;
  }
  // One row for each profile key, although three completions were recorded: later writes replace
  // the earlier rows.
  EXPECT_EQ(stored.size(), 7U);
  EXPECT_DOUBLE_EQ(stored["prefill_tokens_per_ms"], 2.0);
  EXPECT_DOUBLE_EQ(stored["decode_tokens_per_ms"], 2.0);
  EXPECT_DOUBLE_EQ(stored["advertised_queue_ms"], 250.0);
  // The count goes up with each completion, including those that bring no usage.
  EXPECT_DOUBLE_EQ(stored["completion_count"], 3.0);
  // 100, then 130 after the first 200, then 151 after the second.
  EXPECT_DOUBLE_EQ(stored["ttft_ms"], 0.7 * (0.7 * 100 + 0.3 * 200) + 0.3 * 200);

  const auto events = lines_with(*telemetry_.second, "net.completion");
  ASSERT_EQ(events.size(), 3U);
  EXPECT_TRUE(has(events[0], "\"outcome\":\"ok:stop\",\"ttft_ms\":\"100.0\","
                             "\"itl_mean_ms\":\"2.500\",\"total_ms\":\"400.0\","
                             "\"token_deltas\":\"7\",\"advertised_queue_ms\":\"250\""));
  // The event reports what this completion brought, while the kept figure is still 250.
  EXPECT_TRUE(has(events[1], "\"advertised_queue_ms\":\"unknown\""));

  const auto seen = metrics->observe(kPeer);
  ASSERT_EQ(seen.profiles.size(), 1U);
  EXPECT_EQ(seen.profiles[0].advertised_queue_ms, 250U);
  EXPECT_EQ(seen.profiles[0].completion_count, 3U);
}

// The first instance is gone before the second opens, so whatever the second one knows came from
// the file.
TEST_F(PeerMetricsStore, ARestartContinuesFromTheStoredValues) {
  {
    auto metrics = PeerMetrics::with_store(telemetry_.first, file());
    metrics->record_rtt(kPeer, Stats{10, 30, 4});
    metrics->record_failure(kPeer, "dial");
    metrics->record_completion(completion(100, CompletionUsage{40, 10, 20, 5}, 250));
  }
  auto metrics = PeerMetrics::with_store(telemetry_.first, file());
  auto seen = metrics->observe(kPeer);
  EXPECT_EQ(seen.rtt_p50_ms, 10.0);
  EXPECT_EQ(seen.failure_count, 1U);
  // The sample count is not stored, so it starts again at 0 while the smoothed value goes on from
  // 10.
  EXPECT_EQ(seen.rtt_samples, 0U);
  ASSERT_EQ(seen.profiles.size(), 1U);
  EXPECT_EQ(seen.profiles[0].ttft_ms, 100.0);
  EXPECT_EQ(seen.profiles[0].completion_count, 1U);

  metrics->record_rtt(kPeer, Stats{20, 30, 4});
  metrics->record_failure(kPeer, "send");
  seen = metrics->observe(kPeer);
  // The first probe after the restart is blended with the stored 10. Taken as a first sample it
  // would be 20.
  EXPECT_DOUBLE_EQ(*seen.rtt_p50_ms, 13.0);
  EXPECT_EQ(seen.rtt_samples, 1U);
  // One failure from before the restart and one after it.
  EXPECT_EQ(reopen().get_ewma(kPeer, "failure_count").value(), 2.0);
}

TEST_F(PeerMetricsStore, FirstRecordOfAPeerStoredByAnotherWriterHydratesIt) {
  auto metrics = PeerMetrics::with_store(telemetry_.first, file());
  // Written after with_store has done its initial load, so the map has no entry for this peer and
  // record_rtt must fetch the 10 itself to reach 13.
  ASSERT_TRUE(reopen().upsert_ewma(kPeer, "rtt_p50_ms", 10).has_value());
  metrics->record_rtt(kPeer, Stats{20, 20, 0});
  EXPECT_DOUBLE_EQ(*metrics->observe(kPeer).rtt_p50_ms, 13.0);
}

TEST_F(PeerMetricsStore, FailureCountSaturatesInsteadOfWrapping) {
  // 1e30 is far above the 64-bit range, so it is read as the maximum, and one more failure must
  // leave it there.
  ASSERT_TRUE(reopen().upsert_ewma(kPeer, "failure_count", 1e30).has_value());
  auto metrics = PeerMetrics::with_store(telemetry_.first, file());
  EXPECT_EQ(metrics->observe(kPeer).failure_count, std::numeric_limits<std::uint64_t>::max());
  metrics->record_failure(kPeer, "stream_read");
  EXPECT_EQ(metrics->observe(kPeer).failure_count, std::numeric_limits<std::uint64_t>::max());
  const auto events = lines_with(*telemetry_.second, "net.failure");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(has(events[0], "\"level\":\"warn\""));
  EXPECT_TRUE(has(events[0], "\"stage\":\"stream_read\""));
}

TEST_F(PeerMetricsStore, KeysOutsideTheVocabularyAreNeverWritten) {
  ASSERT_TRUE(reopen().upsert_ewma(kPeer, "rtt_p50_ms", 5).has_value());
  auto metrics = PeerMetrics::with_store(telemetry_.first, file());
  metrics->persist_peer_metric(kPeer, "bogus_key", 1);
  // The value is present on purpose, since a key without one is skipped before the key is checked.
  const std::pair<std::string_view, std::optional<double>> unknown[] = {{"gpu_temp", 1.0}};
  metrics->persist_profile_metrics(kPeer, kProfile, unknown);
  EXPECT_EQ(reopen().get_ewma(kPeer, "bogus_key").value(), std::nullopt);
  // Empty although rtt_p50_ms is stored for this peer, because that value is kept per peer and not
  // per profile.
  EXPECT_TRUE(reopen().peer_metrics_for(kPeer).value().empty());
  const auto refused = lines_with(*telemetry_.second, "net.metrics.invalid_key");
  // One refusal from each persist method, told apart by the key lengths 9 and 8.
  ASSERT_EQ(refused.size(), 2U);
  EXPECT_TRUE(has(refused[0], "\"metric_len\":\"9\""));
  EXPECT_TRUE(has(refused[1], "\"metric_len\":\"8\""));
}

TEST(PeerMetricsMemory, KeepsValuesWithoutStoreAndSaysNothingAboutPersistence) {
  auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
  auto metrics = PeerMetrics::memory(telemetry);
  EXPECT_FALSE(metrics->has_store());

  // Asking about an unknown peer is not an error: the answer carries the id, no timings and zero
  // counts.
  const auto empty = metrics->observe("never-seen");
  EXPECT_EQ(empty.peer_id, "never-seen");
  EXPECT_FALSE(empty.rtt_p50_ms.has_value());
  EXPECT_TRUE(empty.profiles.empty());
  EXPECT_EQ(empty.failure_count, 0U);

  metrics->record_rtt(kPeer, Stats{10, 20, 1});
  metrics->record_completion(completion(50, std::nullopt, 9));
  EXPECT_EQ(metrics->observe(kPeer).rtt_p50_ms, 10.0);
  // Refused keys and store trouble are logged under this prefix, so no line may contain it when
  // there is no store to write to.
  for (const auto& line : ring->lines()) EXPECT_FALSE(has(line, "net.metrics."));
}

TEST(PeerMetricsMemory, AStoreThatCannotOpenLeavesTheInstanceMemoryOnly) {
  auto [telemetry, ring] = corvane_telemetry::Telemetry::memory();
  testing::TempDir dir;
  // The directory "missing" is not created, and SQLite creates a database file but not its parent
  // directory, so the open fails.
  auto metrics = PeerMetrics::with_store(telemetry, dir.path() / "missing" / "state.sqlite");
  EXPECT_FALSE(metrics->has_store());
  const auto events = lines_with(*ring, "net.metrics.store_unavailable");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(has(events[0], "\"mode\":\"memory-only\""));
  // Recording still works from the map after the failed open.
  metrics->record_failure(kPeer, "dial");
  EXPECT_EQ(metrics->observe(kPeer).failure_count, 1U);
}

}  // namespace
}  // namespace corvane_node::measure
