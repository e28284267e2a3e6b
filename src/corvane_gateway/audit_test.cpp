#include "corvane_gateway/audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane_gateway {
namespace {

TEST(AuditRing, KeepsTheNewest4096LinesWholeUnderConcurrency) {
  for (std::size_t i = 1; i <= audit::kCapacity; ++i) audit::record(fmt::format("line {}", i));
  auto lines = audit::snapshot();
  ASSERT_EQ(lines.size(), 4096U);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 4096");
  audit::record("line 4097");
  lines = audit::snapshot();
  ASSERT_EQ(lines.size(), 4096U);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 4097");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) audit::record(fmt::format("t{} {}", t, std::string(100, 'x')));
    });
  }
  for (auto& t : threads) t.join();
  lines = audit::snapshot();
  ASSERT_EQ(lines.size(), 4096U);
  std::size_t whole = 0;
  for (const auto& l : lines) {
    if (l.starts_with('t')) {
      EXPECT_EQ(l.size(), 103U);
      ++whole;
    }
  }
  EXPECT_EQ(whole, 2000U);
}

}  // namespace
}  // namespace corvane_gateway
