#pragma once
// The step a person takes for a hosting node on the testbed hub: the hub task asks for a device
// code, the person approves it on the hub's page, the node registers. Test-only; each wait lasts
// as long as a loaded machine may need.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "corvane_desktop/presence/enrollment.hpp"
#include "platform/async/task.hpp"
#include "testbed/hub/hub_service.hpp"

namespace corvane_desktop::testsupport {

// The device code the hub task shows in `view`, once it has one; empty when none came.
inline std::string wait_for_user_code(const presence::SharedEnrollment& view,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto code = platform::async::block_on([&]() -> platform::async::awaitable<std::string> {
                  auto read = co_await view->read();
                  co_return read->user_code;
                }())
                    .value();
    if (!code.empty() || std::chrono::steady_clock::now() >= end) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Approves the node's device code on `hub` as a person would, then waits until the node has
// registered: its lease id is written in `data_dir`.
inline ::testing::AssertionResult approve_and_register(testbed::hub::HubService& hub,
                                                       const presence::SharedEnrollment& view,
                                                       const std::filesystem::path& data_dir,
                                                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto code = wait_for_user_code(view, limit);
  if (code.empty()) return ::testing::AssertionFailure() << "the hub task never showed a device code";
  if (!hub.approve(code)) return ::testing::AssertionFailure() << "the hub refused to approve " << code;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(data_dir / "lease.id")) {
    if (std::chrono::steady_clock::now() >= end) return ::testing::AssertionFailure() << "never registered";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvane_desktop::testsupport
