// The shadow plan's size estimates.
#include <gtest/gtest.h>

#include "corvane_desktop/chat/shadow.hpp"

namespace corvane_desktop::chat {
namespace {

using corvane_gateway::NormalizedMessage;

TEST(ShadowEstimates, CountCharactersNotBytes) {
  struct Case {
    const char* name;
    std::vector<NormalizedMessage> messages;
    std::uint32_t expected;
  };
  // The accented case tells characters from bytes: 4 characters give 7 / 4 = 1, but their 8 bytes
  // would give 11 / 4 = 2. In the last case, counting the 16-letter role would give 20 / 4 = 5
  // instead of 1.
  const std::vector<Case> cases = {
      {"no messages", {}, 0},
      {"nine characters over two messages", {{"system", "abcd"}, {"user", "efghi"}}, 3},
      {"four two-byte characters", {{"user", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}}, 1},
      {"roles do not count", {{"a-long-role-name", "x"}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(shadow_prompt_estimate(c.messages), c.expected) << c.name;
  EXPECT_EQ(shadow_output_estimate(std::nullopt), 256u);
  EXPECT_EQ(shadow_output_estimate(7), 7u);
}

}  // namespace
}  // namespace corvane_desktop::chat
