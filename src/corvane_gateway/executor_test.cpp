/*
 * Pins down the exact error texts and finish words, and checks that profile lists and requests are
 * copied rather than shared. A change of wording in the constants behind these texts shows up
 * here.
 */
#include "corvane_gateway/executor.hpp"

#include <gtest/gtest.h>

namespace corvane_gateway {
namespace {

TEST(ExecutorError, DisplayTexts) {
  EXPECT_EQ(ExecutorError::make<ExecutorError::Kind::NoPeer>().to_string(),
            "no eligible peer for profile");
  // An absent hint is shown as None, not left out of the text.
  EXPECT_EQ(retryable_error().to_string(), "retryable executor failure (peer hint: None)");
  EXPECT_EQ(retryable_error("p7").to_string(),
            "retryable executor failure (peer hint: Some(\"p7\"))");
  // The quote inside the hint must come out with a backslash, so it cannot be taken for the
  // closing one.
  EXPECT_EQ(retryable_error("a\"b").to_string(),
            "retryable executor failure (peer hint: Some(\"a\\\"b\"))");
  // Goes through fmt instead of to_string(), which covers the error's formatter as well.
  EXPECT_EQ(fmt::format("{}", ExecutorError::make<ExecutorError::Kind::Fatal>("profile_mismatch")),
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
  // Emptying the returned list must leave the provider's own list as it was.
  first.clear();
  EXPECT_EQ(one.list(), (std::vector<ModelInfo>{{id, 2048}}));
}

TEST(NormalizedRequest, CopiesAreDeep) {
  NormalizedRequest a;
  a.request_id = "r";
  a.messages = {{"user", "hi"}};
  NormalizedRequest b = a;
  // Changes an element inside the copied vector, which would show in the first request if the two
  // shared their messages.
  b.messages[0].content = "changed";
  EXPECT_EQ(b.request_id, "r");
  EXPECT_EQ(a.messages[0].content, "hi");
}

}  // namespace
}  // namespace corvane_gateway
