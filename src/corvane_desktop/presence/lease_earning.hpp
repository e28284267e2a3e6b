#pragma once
// Earning an eligibility lease for the hosted profile: a probe through the node's own loopback
// gateway, a capacity challenge with the hub on the registration lease id, then the lease
// request. A lease earned in the last 270 s is handed out again without any request.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_desktop::common {
class IdentityCache;
}

namespace corvane_desktop::presence {

// The last lease earned, for the profile it is for, and until when it is handed out again.
struct CachedLease {
  std::string profile_id;
  std::string lease;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const CachedLease&, const CachedLease&) = default;
};

// Where lease earning keeps what it learns between calls: the last lease and the capacity class
// the last completed challenge gave this node. The desktop keeps both in its state; each call
// takes the state's lock for its own short read or write only.
class LeaseSlots {
 public:
  virtual ~LeaseSlots() = default;
  virtual boost::asio::awaitable<std::optional<CachedLease>> cached_lease() = 0;
  virtual boost::asio::awaitable<void> keep_lease(CachedLease lease) = 0;
  virtual boost::asio::awaitable<void> keep_capacity_class(std::optional<std::string> capacity_class) = 0;
};

// The slots kept in memory under a lock of their own, for a caller without a program state.
class MemoryLeaseSlots final : public LeaseSlots {
 public:
  boost::asio::awaitable<std::optional<CachedLease>> cached_lease() override;
  boost::asio::awaitable<void> keep_lease(CachedLease lease) override;
  boost::asio::awaitable<void> keep_capacity_class(std::optional<std::string> capacity_class) override;
  std::optional<std::string> capacity_class() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CachedLease> lease_;
  std::optional<std::string> capacity_class_;
};

// What an earning works with; each pointer outlives the call.
struct LeaseContext {
  std::shared_ptr<corvane_telemetry::Telemetry> telemetry;
  common::IdentityCache* identity = nullptr;  // the installation identity's cell
  LeaseSlots* slots = nullptr;
};

// The lease token as the hub issued it, or none (the reason is logged as "lease.earn").
// `now_ms` is the caller's wall clock in unix milliseconds. Holds no lock while it asks.
boost::asio::awaitable<std::optional<std::string>> earn_lease(LeaseContext context, std::string hub,
                                                              std::filesystem::path data_dir,
                                                              std::string gateway_addr,
                                                              std::string profile_id,
                                                              std::uint64_t now_ms);

}  // namespace corvane_desktop::presence
