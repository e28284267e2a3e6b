#pragma once
// The testbed hub's state in one SQLite file: installations and their keys, device codes,
// sessions, seen nonces, registrations, capacity challenges, issued leases, job results and
// model requests. Secrets the hub hands out (device codes, session tokens) are kept only as
// their SHA-256. Not thread-safe: the service serialises every call.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_store/sqlite.hpp"

namespace testbed::hub {

struct DeviceCode {
  std::string user_code;
  std::string installation_id;
  std::int64_t expires_at = 0;  // unix seconds
  bool approved = false;
};

struct Session {
  std::string installation_id;
  bool revoked = false;
};

struct Registration {
  std::string lease_id;
  std::string installation_id;
  std::string peer_id;
  std::vector<std::string> addresses;
  std::vector<std::string> profiles;
  std::string runtime_json;
  std::int64_t max_slots = 1;
  std::int64_t free_slots = 0;
  std::int64_t queue_ms = 0;
  bool draining = false;
  std::vector<std::string> active_profiles;
  std::int64_t last_seen = 0;         // unix seconds of the last registration or heartbeat
  std::int64_t lease_expires_at = 0;  // unix seconds
  std::string capacity_class;         // of the last completed challenge; empty before one
};

struct Challenge {
  std::string challenge_id;
  std::string lease_id;
  std::string profile_id;
  std::int64_t created_at = 0;
  std::int64_t completed_at = 0;  // 0 while open
  std::string capacity_class;
};

struct JobResult {
  std::string receipt_digest;
  std::string request_id;
  std::string installation_id;  // of the reporting requester
  std::string server_peer_id;
  std::string profile_id;
  std::string outcome;
  std::int64_t accepted_tokens = 0;
  std::string receipt_json;
};

struct ModelRequest {
  std::string hf_repo;
  std::string hf_revision;
  std::string artifact_path;
  std::string artifact_sha256;
  std::int64_t artifact_bytes = 0;
  std::string quant_method;
  std::int64_t quant_bits = 0;
  std::string display_name;
};

struct StoreCounts {
  std::int64_t installations = 0;
  std::int64_t sessions = 0;
  std::int64_t registrations = 0;
  std::int64_t leases = 0;
  std::int64_t job_results = 0;
  std::int64_t model_requests = 0;
};

template <class T>
using StoreResult = std::expected<T, std::string>;

class HubStore {
 public:
  // Creates the schema when the file is new; ":memory:" for a hub that forgets at exit.
  static StoreResult<std::unique_ptr<HubStore>> open(const std::filesystem::path& path);

  StoreResult<void> put_installation(const std::string& installation_id,
                                     const std::array<std::uint8_t, 32>& public_key,
                                     std::int64_t now);
  StoreResult<std::optional<std::array<std::uint8_t, 32>>> installation_key(
      const std::string& installation_id);

  StoreResult<void> put_device_code(const std::string& code_hash, const DeviceCode& code);
  StoreResult<std::optional<DeviceCode>> device_code(const std::string& code_hash);
  // False when no unexpired code has this user code.
  StoreResult<bool> approve_user_code(const std::string& user_code, std::int64_t now);
  StoreResult<void> drop_device_code(const std::string& code_hash);

  StoreResult<void> put_session(const std::string& token_hash, const std::string& installation_id,
                                std::int64_t now);
  StoreResult<std::optional<Session>> session(const std::string& token_hash);
  // Every session, or those of one installation; the number revoked.
  StoreResult<std::int64_t> revoke_sessions(const std::optional<std::string>& installation_id);

  // False when this installation already used the nonce; forgets nonces seen before
  // `forget_before`.
  StoreResult<bool> remember_nonce(const std::string& installation_id, const std::string& nonce,
                                   std::int64_t now, std::int64_t forget_before);

  // Replaces any earlier registration of the same installation.
  StoreResult<void> put_registration(const Registration& r);
  StoreResult<std::optional<Registration>> registration(const std::string& lease_id);
  StoreResult<void> heartbeat(const std::string& lease_id, std::int64_t free_slots,
                              std::int64_t queue_ms, bool draining,
                              const std::vector<std::string>& active_profiles, std::int64_t now,
                              std::int64_t lease_expires_at);
  // Registrations seen at or after `since`, oldest lease id first.
  StoreResult<std::vector<Registration>> registrations_since(std::int64_t since);

  StoreResult<void> put_challenge(const Challenge& c);
  StoreResult<std::optional<Challenge>> challenge(const std::string& challenge_id);
  StoreResult<void> complete_challenge(const std::string& challenge_id, std::int64_t now,
                                       const std::string& capacity_class,
                                       std::int64_t first_token_ms, std::int64_t total_ms);
  // The newest challenge completed at or after `since` for the lease and profile.
  StoreResult<std::optional<Challenge>> completed_challenge(const std::string& lease_id,
                                                            const std::string& profile_id,
                                                            std::int64_t since);

  StoreResult<void> record_lease(const std::string& nonce, const std::string& lease_id,
                                 const std::string& installation_id, const std::string& profile_id,
                                 std::int64_t issued_at, std::int64_t expires_at);

  // False when a result with this digest was already taken.
  StoreResult<bool> put_job_result(const JobResult& r, std::int64_t now);

  // The request's id and whether it is new (the same repository, revision and path again is not).
  StoreResult<std::pair<std::string, bool>> put_model_request(const ModelRequest& r,
                                                              const std::string& new_id,
                                                              std::int64_t now);

  StoreResult<StoreCounts> counts();

 private:
  explicit HubStore(corvane_store::sqlite::Connection db) : db_(std::move(db)) {}
  corvane_store::sqlite::Connection db_;
  unsigned nonces_since_prune_ = 0;
};

}  // namespace testbed::hub
