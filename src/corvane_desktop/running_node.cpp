#include "corvane_desktop/running_node.hpp"

namespace corvane_desktop::app {

boost::asio::awaitable<void> stop_running_node(std::shared_ptr<RunningNode> running) {
  running->stop.send(true);
  running->hub_task.abort();
  co_await std::move(running->node).stopped();
  // The serving loops and supervisors have seen the stop signal; what still runs (sessions
  // running to their own end) ends with the node.
  co_await running->tasks.shutdown();
  running.reset();
}

}  // namespace corvane_desktop::app
