// Helpers shared by this layer's tests.
#pragma once

#include <gtest/gtest.h>

#include "platform/async/task.hpp"

// gtest's ASSERT_* end a test with a plain `return`, which a coroutine cannot use. These record
// the failure and end the coroutine (one returning awaitable<void>), so nothing after them
// dereferences a value that is not there:
//   auto conn = co_await client.connect(addr);
//   CO_ASSERT_TRUE(conn);
//   co_await conn->open_stream();
#define CO_ASSERT_TRUE(condition)                                                 \
  if (static_cast<bool>(condition)) {                                             \
  } else {                                                                        \
    ADD_FAILURE() << "Value of: " #condition "\n  Actual: false\nExpected: true"; \
    co_return;                                                                    \
  }
#define CO_ASSERT_FALSE(condition)                                                \
  if (!static_cast<bool>(condition)) {                                            \
  } else {                                                                        \
    ADD_FAILURE() << "Value of: " #condition "\n  Actual: true\nExpected: false"; \
    co_return;                                                                    \
  }

namespace platform::async::testing {

// Runs `task` on the shared run time (several worker threads) and returns its value.
template <typename T>
T run(awaitable<T> task) {
  auto r = block_on(std::move(task));
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << r.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace platform::async::testing
