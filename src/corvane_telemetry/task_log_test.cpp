#include "corvane_telemetry/task_log.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "corvane_telemetry/telemetry.hpp"
#include "platform/async/test_support.hpp"
#include "platform/async/timeout.hpp"

namespace corvane_telemetry {
namespace {

TEST(TaskFailureLog, AFailedTaskIsOneWarningAndACancelledOneNone) {
  auto [telemetry, sink] = Telemetry::memory();
  platform::async::TaskSet tasks(task_failure_log(telemetry));
  auto failing = platform::async::spawn([]() -> platform::async::awaitable<void> {
    co_await platform::async::yield_now();
    throw std::runtime_error("lost the hub");
  });
  tasks.adopt("hub presence", failing);
  tasks.spawn("parked", []() -> platform::async::awaitable<void> {
    co_await platform::async::sleep_for(std::chrono::hours(24));
  });
  // The failing one ends on its own; the parked one only by the shutdown, which returns once
  // both have left the set, their reports made.
  ASSERT_FALSE(failing.join_blocking().has_value());
  platform::async::testing::run(tasks.shutdown());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(line.at("level"), "warn");
  EXPECT_EQ(line.at("event"), "task.failed");
  EXPECT_EQ(line.at("task"), "hub presence");
  EXPECT_EQ(line.at("error"), "task failed: lost the hub");
}

}  // namespace
}  // namespace corvane_telemetry
