// Helpers shared by this layer's tests.
#pragma once

#include <gtest/gtest.h>

#include "platform/async/task.hpp"

namespace platform::async::testing {

// Runs `task` on the shared run time (several worker threads) and returns its value.
template <typename T>
T run(awaitable<T> task) {
  auto r = block_on(std::move(task));
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << to_string(r.error());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace platform::async::testing
