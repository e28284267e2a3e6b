/*
 * Stops a running node in order: signal, hub task abort, wait for the node, then releasing the
 * record.
 */
#include "corvane_desktop/hosting/running_node.hpp"

namespace corvane_desktop::hosting {

boost::asio::awaitable<void> stop_running_node(std::shared_ptr<RunningNode> running) {
  running->stop.send(true);
  running->hub_task.abort();
  co_await std::move(running->node).stopped();
  running.reset();
}

}  // namespace corvane_desktop::hosting
