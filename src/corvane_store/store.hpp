#pragma once

// The durable local state in one SQLite file ("state.sqlite" in the data directory).
//
// A Store owns one connection. Every operation is one statement in autocommit mode and takes
// the connection's own mutex, so a Store may be shared between threads (the connection itself
// is opened without SQLite's serialisation). Separate Stores on one file are arbitrated by
// SQLite's file locks, each waiting up to five seconds for a lock.
//
// All calls block: run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_store/error.hpp"
#include "corvane_store/texts.hpp"

namespace corvane_store {

namespace sqlite {
class Connection;
}

// Schema version the store migrates every file to.
inline constexpr std::int64_t kSchemaVersion = 4;

// The verified model file of one profile.
struct ArtifactRecord {
  std::string path;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string state;

  bool operator==(const ArtifactRecord&) const = default;
};

// One per-(peer, profile) metric.
struct PeerMetricRecord {
  std::string profile_id;
  std::string metric;
  double value = 0;

  bool operator==(const PeerMetricRecord&) const = default;
};

// One accounting row of a remote job; every field is stored as given.
struct JobAccountingRecord {
  std::string_view request_id;
  std::string_view peer_id;
  std::string_view profile_id;
  std::string_view outcome;
  std::string_view started_at;
  std::string_view ended_at;
  std::string_view usage_digest;
};

// The current time as the store writes it: RFC 3339 UTC ending in "Z", with a fraction only
// when the sub-second part is not zero (nanoseconds, trailing zeros removed).
std::string now_rfc3339();

// true when `key` belongs to the closed metric-key vocabulary: 1 to 64 bytes of [a-z0-9_].
bool valid_metric_key(std::string_view key);

class Store {
 public:
  // Opens (or creates) the database file, whose directory must exist, and migrates it to
  // kSchemaVersion. No store is returned when anything fails.
  static std::expected<Store, StoreError> open(const std::filesystem::path& path);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Consent and flag rows of an installation (keys kPrivacyGateKey, kHostingAutostartKey).
  std::expected<bool, StoreError> has_license(std::string_view installation_id,
                                              std::string_view key) const;
  std::expected<void, StoreError> record_license(std::string_view installation_id,
                                                 std::string_view key) const;
  std::expected<void, StoreError> delete_license(std::string_view installation_id,
                                                 std::string_view key) const;

  // Keeps the first recording time; the public key follows the latest call.
  std::expected<void, StoreError> upsert_installation(
      std::string_view installation_id, std::span<const std::uint8_t> public_key) const;

  std::expected<std::optional<ArtifactRecord>, StoreError> get_artifact(
      std::string_view profile_id) const;
  std::expected<void, StoreError> record_artifact(std::string_view profile_id,
                                                  std::string_view path, std::string_view sha256,
                                                  std::int64_t bytes, std::string_view state) const;

  // Per-peer smoothed values; any metric text is accepted.
  std::expected<std::optional<double>, StoreError> get_ewma(std::string_view peer_id,
                                                            std::string_view metric) const;
  std::expected<void, StoreError> upsert_ewma(std::string_view peer_id, std::string_view metric,
                                              double value) const;

  // Per-(peer, profile) values, ordered by profile id, then metric.
  std::expected<std::vector<PeerMetricRecord>, StoreError> peer_metrics_for(
      std::string_view peer_id) const;
  // Every peer id of either observation table, once each, in byte order.
  std::expected<std::vector<std::string>, StoreError> persisted_peer_ids() const;
  // Refuses a metric outside the closed vocabulary before anything is written.
  std::expected<void, StoreError> upsert_peer_metric(std::string_view peer_id,
                                                     std::string_view profile_id,
                                                     std::string_view metric, double value) const;
  // Several of one (peer, profile) in one transaction: one commit, one wait for the disk. Any
  // key outside the vocabulary refuses them all before anything is written.
  std::expected<void, StoreError> upsert_peer_metrics(
      std::string_view peer_id, std::string_view profile_id,
      std::span<const std::pair<std::string_view, double>> values) const;

  std::expected<void, StoreError> record_job_accounting(const JobAccountingRecord& job) const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  static std::expected<void, StoreError> migrate(sqlite::Connection& connection);

  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane_store
