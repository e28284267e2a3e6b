#pragma once
// Earning an eligibility lease for the hosted profile: a probe through the node's own loopback
// gateway, a capacity challenge with the hub on the registration lease id, then the lease
// request. A lease earned in the last 270 s is handed out again without any request.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane_desktop::app {

class DesktopState;

// The lease token as the hub issued it, or none (the reason is logged as "lease.earn").
// `now_ms` is the caller's wall clock in unix milliseconds. Run with no state lock held.
boost::asio::awaitable<std::optional<std::string>> earn_lease(DesktopState& state, std::string hub,
                                                              std::filesystem::path data_dir,
                                                              std::string gateway_addr,
                                                              std::string profile_id,
                                                              std::uint64_t now_ms);

}  // namespace corvane_desktop::app
