#pragma once
// The step a person takes for a hosting node on the testbed hub: the hub task asks for a device
// code, the person approves it on the hub's page, the node registers. Test-only; each wait lasts
// as long as a loaded machine may need.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane_desktop/presence/enrollment.hpp"
#include "platform/async/task.hpp"
#include "platform/async/test_support.hpp"
#include "testbed/hub/hub_service.hpp"

namespace corvane_desktop::testsupport {

// The device code the hub task shows in `view`, once it has one; empty when none came.
inline std::string wait_for_user_code(const presence::SharedEnrollment& view,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::string code;
  platform::async::testing::eventually(
      [&] {
        code = platform::async::block_on([&]() -> platform::async::awaitable<std::string> {
                 auto read = co_await view->read();
                 co_return read->user_code;
               }())
                   .value();
        return !code.empty();
      },
      limit, std::chrono::milliseconds(100));
  return code;
}

// Approves the node's device code on `hub` as a person would, then waits until the node has
// registered: its lease id is written in `data_dir`. The one approval step of the tests that
// host on the testbed hub.
inline ::testing::AssertionResult approve_and_register(
    testbed::hub::HubService& hub, const presence::SharedEnrollment& view,
    const std::filesystem::path& data_dir, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto code = wait_for_user_code(view, limit);
  if (code.empty())
    return ::testing::AssertionFailure() << "the hub task never showed a device code";
  if (!hub.approve(code))
    return ::testing::AssertionFailure() << "the hub refused to approve " << code;
  if (!platform::async::testing::eventually(
          [&] { return std::filesystem::exists(data_dir / "lease.id"); }, limit))
    return ::testing::AssertionFailure() << "never registered";
  return ::testing::AssertionSuccess();
}

}  // namespace corvane_desktop::testsupport
