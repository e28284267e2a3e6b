#pragma once
// The running hosting node: present in the desktop state exactly while hosting is on. Dropping
// it releases the members in declaration order.

#include <string>
#include <vector>

#include "corvane_desktop/enrollment.hpp"
#include "corvane_node/node.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"

namespace corvane_desktop::app {

struct RunningNode {
  corvane_node::NodeHandle node;
  platform::async::WatchSender<bool> stop;  // the hosting stop signal
  platform::async::JoinHandle<void> hub_task;
  SharedEnrollment enrollment;
  platform::async::WatchSender<std::vector<std::string>> advertised;
};

}  // namespace corvane_desktop::app
