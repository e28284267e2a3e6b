// Serving plain inference and verify-drafts sessions on one listener: the first frame of every
// admitted session decides its path, and a verify-drafts session needs a family lease.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane_gateway/executor.hpp"
#include "corvane_identity/installation.hpp"
#include "corvane_node/serving.hpp"
#include "corvane_node/verifydrafts/engine_source.hpp"
#include "corvane_node/verifydrafts/serve.hpp"
#include "corvane_telemetry/telemetry.hpp"
#include "platform/crypto/ed25519.hpp"

namespace corvane_node::verifydrafts {

// Why a proposer's family lease was not good enough.
enum class FamilyLeaseRefusal : std::uint8_t {
  NoLease,
  InvalidLease,
  ProfileMismatch,
  NoConsumeRight,
  PeerMismatch,
};
// "no_lease", "invalid_lease", ...
std::string_view to_text(FamilyLeaseRefusal refusal);

// Where a verify-drafts session's lease comes from; shared by every session task.
class FamilyLeaseSource {
 public:
  virtual ~FamilyLeaseSource() = default;
  // The lease's expiry in Unix milliseconds, or why the peer has no usable lease.
  virtual std::expected<std::uint64_t, FamilyLeaseRefusal> lease_for(
      std::string_view peer_id, std::optional<std::string_view> presented,
      std::string_view profile_id) const = 0;
};

// A lease checked against the hub key, the served profile and the session's peer.
std::expected<std::uint64_t, FamilyLeaseRefusal> validate_family_lease(
    const platform::crypto::Ed25519VerifyingKey& hub_key, std::string_view lease,
    std::string_view peer_id, std::string_view profile_id);

// The hosting node's roster of peer leases; a roster lease wins over the one a session presents.
class RosterFamilyLeases final : public FamilyLeaseSource {
 public:
  explicit RosterFamilyLeases(platform::crypto::Ed25519VerifyingKey hub_key)
      : hub_key_(std::move(hub_key)) {}
  explicit RosterFamilyLeases(const serving::LeasePolicy& policy)
      : RosterFamilyLeases(policy.hub_key()) {}

  std::expected<std::uint64_t, FamilyLeaseRefusal> lease_for(
      std::string_view peer_id, std::optional<std::string_view> presented,
      std::string_view profile_id) const override;

  // Puts (or replaces) the lease wire text held for a peer.
  void put(std::string peer_id, std::string lease);
  std::size_t len() const;

 private:
  platform::crypto::Ed25519VerifyingKey hub_key_;
  mutable std::mutex roster_mutex_;  // the family lease roster lock: short lookups only
  std::map<std::string, std::string, std::less<>> roster_;
};

// What the hosting control hands the composed loop for the verify-drafts side.
struct FamilyServing {
  VerifyDraftsServeConfig config;
  std::shared_ptr<const FamilyEngineSource> engines;
  std::shared_ptr<const FamilyLeaseSource> leases;
};

// An admitted session waits this long for its first frame; pings alone do not hold the slot.
inline constexpr std::chrono::seconds kComposedFirstFrameWait{10};

// The first frame of a session: typed (plain serving) or free JSON (verify-drafts), or none when
// nothing came before `deadline` or the session failed.
using FirstFrame = std::variant<corvane_transport::message::WireMessage, boost::json::value>;
awaitable<std::optional<FirstFrame>> demux_first_frame(Libp2pSession& session,
                                                       std::chrono::steady_clock::time_point deadline);

// Serves the inbox until the stop signal turns true or its sender goes away. Sessions already
// started run to their own end.
awaitable<void> serve_sessions_composed(
    FamilyServing family, std::string profile_id, serving::ServingInbox inbox,
    corvane_identity::installation::InstallationIdentity identity,
    std::shared_ptr<corvane_gateway::InferenceExecutor> executor,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry, serving::StopSignal stop,
    serving::LeasePolicy policy);

}  // namespace corvane_node::verifydrafts
