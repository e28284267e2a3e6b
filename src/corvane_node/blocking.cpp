/*
 * Creates the shared pool on first use, with at least four threads even where hardware_concurrency
 * reports 0.
 */
#include "corvane_node/blocking.hpp"

#include <algorithm>
#include <thread>

namespace corvane_node {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(std::max(4U, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace corvane_node
