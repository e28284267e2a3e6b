#pragma once
// The running hosting node: present in the desktop state exactly while hosting is on. Dropping
// it releases the members in declaration order.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "corvane_desktop/enrollment.hpp"
#include "corvane_node/node.hpp"
#include "platform/async/task.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/watch.hpp"

namespace corvane_desktop::app {

struct RunningNode {
  corvane_node::NodeHandle node;
  platform::async::WatchSender<bool> stop;  // the hosting stop signal
  platform::async::JoinHandle<void> hub_task;
  SharedEnrollment enrollment;
  platform::async::WatchSender<std::vector<std::string>> advertised;
  // The relay supervisor, the serving loop and cloud side-serving.
  platform::async::TaskSet tasks{};
};

// Ends a node taken out of the desktop state: the stop signal, the hub task aborted, the wait
// for the node's gateway task and engine, the node's other tasks shut down, then the remaining
// members dropped in their order.
boost::asio::awaitable<void> stop_running_node(std::shared_ptr<RunningNode> running);

}  // namespace corvane_desktop::app
