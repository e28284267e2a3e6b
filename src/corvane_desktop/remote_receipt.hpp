#pragma once
// The report of a remote turn's countersigned job receipt: one signed post to the hub's
// job-result endpoint, then one job_accounting row in this node's state.sqlite, whatever the
// hub said. The turn never waits for it.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane_transport/message.hpp"
#include "platform/async/task_set.hpp"

namespace corvane_telemetry {
class Telemetry;
}
namespace corvane_tracker_api {
class TrackerClient;
}

namespace corvane_desktop::app {

// Posts and records one receipt; `peer_id` is the turn's production peer, the id the local row
// names. Logs "chat.receipt" lines and never fails its caller.
boost::asio::awaitable<void> post_counted_receipt(
    std::filesystem::path data_dir, std::string peer_id,
    corvane_transport::message::JobReceipt receipt,
    std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

// The same as a task of `tasks` (the desktop state's), which outlives the chat turn.
void spawn_counted_receipt(platform::async::TaskSet& tasks, std::filesystem::path data_dir,
                           std::string peer_id, corvane_transport::message::JobReceipt receipt,
                           std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
                           std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

}  // namespace corvane_desktop::app
