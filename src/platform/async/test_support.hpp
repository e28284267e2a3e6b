// Helpers shared by this layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/async/task.hpp"
#include "platform/async/timeout.hpp"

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

// How long a test waits for an event by default: as long as a loaded machine may need. Only the
// event ends a wait early, so a generous bound costs nothing when the test passes.
inline constexpr std::chrono::seconds kPatience{60};

// How often a wait looks again; a check that costs the system under test (a hub request) asks
// for less.
inline constexpr std::chrono::milliseconds kPoll{20};

// Polls `done` until it holds or `limit` has passed; whether it held. The one wait of every
// test: never a fixed sleep.
template <class F>
bool eventually(F&& done, Clock::duration limit = kPatience, Clock::duration every = kPoll) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// The same inside a coroutine: waits on the run time's timer, so the thread keeps serving the
// handlers that make `done` true.
template <class F>
awaitable<bool> eventually_async(F done, Clock::duration limit = kPatience,
                                 Clock::duration every = kPoll) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (Clock::now() >= end) co_return false;
    co_await sleep_for(every);
  }
}

}  // namespace platform::async::testing
