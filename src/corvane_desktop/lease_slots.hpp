#pragma once
// Lease earning on the desktop state: the last lease and the capacity class live in Inner,
// behind the state's lock.

#include <memory>

#include "corvane_desktop/presence/lease_earning.hpp"

namespace corvane_desktop::app {

class DesktopState;

// The slots over `state`'s Inner; `state` must outlive them.
std::unique_ptr<presence::LeaseSlots> lease_slots(DesktopState& state);

// Earns (or hands out again) the lease for `profile_id` on `state`'s slots, identity cell and
// telemetry. Run with no state lock held.
boost::asio::awaitable<std::optional<std::string>> earn_lease(DesktopState& state, std::string hub,
                                                              std::filesystem::path data_dir,
                                                              std::string gateway_addr,
                                                              std::string profile_id,
                                                              std::uint64_t now_ms);

}  // namespace corvane_desktop::app
