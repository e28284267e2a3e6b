#pragma once
// The report of a remote turn's countersigned job receipt: one signed post to the hub's
// job-result endpoint, then one job_accounting row in this node's state.sqlite, whatever the
// hub said. The turn never waits for it: receipts queue for the hub.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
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
namespace corvane_node::remote {
class RemoteExecutor;
}

namespace corvane_desktop::chat {

// Posts and records one receipt; `peer_id` is the turn's production peer, the id the local row
// names. Logs "chat.receipt" lines and never fails its caller.
boost::asio::awaitable<void> post_counted_receipt(
    std::filesystem::path data_dir, std::string peer_id,
    corvane_transport::message::JobReceipt receipt,
    std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
    std::shared_ptr<corvane_telemetry::Telemetry> telemetry);

// A node's receipts on their way to the hub, a few posts at a time, on tasks of `tasks` (which
// outlive the turn): a slow or absent hub must not turn a busy gateway's answers into one
// connection and one task each. A receipt that finds the backlog full is only recorded locally,
// and its warning says so.
class ReceiptQueue {
 public:
  struct Limits {
    std::size_t posts = 2;       // posts under way at once
    std::size_t backlog = 1024;  // receipts waiting for one
  };

  explicit ReceiptQueue(platform::async::TaskSet& tasks) : ReceiptQueue(tasks, Limits{}) {}
  ReceiptQueue(platform::async::TaskSet& tasks, Limits limits);
  ReceiptQueue(const ReceiptQueue&) = delete;
  ReceiptQueue& operator=(const ReceiptQueue&) = delete;
  ~ReceiptQueue();

  // post_counted_receipt, in turn.
  void submit(std::filesystem::path data_dir, std::string peer_id,
              corvane_transport::message::JobReceipt receipt,
              std::shared_ptr<const corvane_tracker_api::TrackerClient> hub,
              std::shared_ptr<corvane_telemetry::Telemetry> telemetry);
  // Every receipt waiting on `executor`, submitted in turn, whichever caller's answer it is:
  // answers on one executor may finish together, and none of their receipts may be left
  // behind. `peer_id` is the peer the executor asks. Answers how many there were.
  std::size_t submit_waiting(corvane_node::remote::RemoteExecutor& executor,
                             const std::filesystem::path& data_dir, const std::string& peer_id,
                             const std::shared_ptr<const corvane_tracker_api::TrackerClient>& hub,
                             const std::shared_ptr<corvane_telemetry::Telemetry>& telemetry);
  // Receipts not yet taken by a post.
  std::size_t waiting() const;

  struct Shared;

 private:
  platform::async::TaskSet& tasks_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane_desktop::chat
