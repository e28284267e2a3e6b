#pragma once
// What a hosting node says to the hub, in the node's own words, for tests, benchmarks and the
// testbed: the bodies of enrollment, registration, heartbeat and capacity challenge, sent
// through the node's hub client, and the one approval a person gives on the /verify page.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "corvane_identity/installation.hpp"
#include "corvane_tracker_api/client.hpp"

namespace testbed::hub::steps {

using corvane_identity::installation::InstallationIdentity;
using corvane_tracker_api::JsonResult;
using corvane_tracker_api::TrackerClient;

// {"installationId", "pubKey"}: sent plain, with neither hub header.
boost::asio::awaitable<JsonResult> device_start(const TrackerClient& client,
                                                const InstallationIdentity& identity);
boost::asio::awaitable<JsonResult> device_complete(const TrackerClient& client,
                                                   const std::string& device_code);
// One form POST to the approval page, as the page's Approve button sends it.
boost::asio::awaitable<std::expected<void, std::string>> approve(const TrackerClient& client,
                                                                 const std::string& verify_url,
                                                                 const std::string& user_code);
// Device code, approval, session: the token, already set on the client.
boost::asio::awaitable<std::expected<std::string, std::string>> enroll(
    TrackerClient& client, const InstallationIdentity& identity);

boost::json::object register_body(const InstallationIdentity& identity,
                                  std::vector<std::string> addresses,
                                  std::vector<std::string> profiles, std::string runtime_build);
boost::json::object heartbeat_body(const std::string& lease_id, const std::string& profile_id);
boost::json::object challenge_complete_body(const std::string& challenge_id,
                                            const std::string& lease_id,
                                            const std::string& profile_id, std::uint64_t ms);

// Registration: the leaseId it answered with.
boost::asio::awaitable<std::expected<std::string, std::string>> register_node(
    const TrackerClient& client, const InstallationIdentity& identity,
    std::vector<std::string> addresses, std::vector<std::string> profiles);

// Challenge start and complete, then the lease request: the lease token.
boost::asio::awaitable<std::expected<std::string, std::string>> earn_lease(
    const TrackerClient& client, const std::string& lease_id, const std::string& profile_id);

}  // namespace testbed::hub::steps
