#include "corvane_gateway/executor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "corvane_gateway/audit.hpp"

namespace corvane_gateway {
namespace {

TEST(ExecutorError, DisplayTexts) {
  EXPECT_EQ(ExecutorError::no_peer().to_string(), "no eligible peer for profile");
  EXPECT_EQ(ExecutorError::retryable().to_string(), "retryable executor failure (peer hint: None)");
  EXPECT_EQ(ExecutorError::retryable("p7").to_string(),
            "retryable executor failure (peer hint: Some(\"p7\"))");
  EXPECT_EQ(ExecutorError::retryable("a\"b").to_string(),
            "retryable executor failure (peer hint: Some(\"a\\\"b\"))");
  EXPECT_EQ(fmt::format("{}", ExecutorError::fatal("profile_mismatch")),
            "fatal executor failure: profile_mismatch");
}

TEST(FinishReason, NamesAndWords) {
  const std::pair<FinishReason, std::pair<std::string_view, std::string_view>> cases[] = {
      {FinishReason::Stop, {"Stop", "stop"}},
      {FinishReason::Length, {"Length", "length"}},
      {FinishReason::Cancelled, {"Cancelled", "cancelled"}},
      {FinishReason::Error, {"Error", "error"}},
  };
  for (const auto& [reason, names] : cases) {
    EXPECT_EQ(debug_name(reason), names.first);
    EXPECT_EQ(word(reason), names.second);
  }
}

TEST(StaticProfiles, ListsAFreshCopyEveryTime) {
  EXPECT_TRUE(StaticProfiles({}).list().empty());
  const std::string id = "cvp1:" + std::string(64, 'a');
  StaticProfiles one({{id, 2048}});
  auto first = one.list();
  first.clear();
  EXPECT_EQ(one.list(), (std::vector<ModelInfo>{{id, 2048}}));
}

TEST(NormalizedRequest, CopiesAreDeep) {
  NormalizedRequest a;
  a.request_id = "r";
  a.messages = {{"user", "hi"}};
  NormalizedRequest b = a;
  b.messages[0].content = "changed";
  EXPECT_EQ(b.request_id, "r");
  EXPECT_EQ(a.messages[0].content, "hi");
}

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
