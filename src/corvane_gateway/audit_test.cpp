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

  // 4 * 500 = 2000 new lines fit in the 4096 places, so all of them must still be there at the
  // end.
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
      // "t0 " is 3 characters and the filler 100; a line mixed with another would miss this
      // length.
      EXPECT_EQ(l.size(), 103U);
      ++whole;
    }
  }
  EXPECT_EQ(whole, 2000U);
}

TEST(AuditRing, ValuesAreEscapedAndCutOnACharacter) {
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the string.
  const std::pair<std::string, std::string> cases[] = {
      {"plain value", "plain value"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x00\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xef\xbf\xbd"},
      {std::string(audit::kValueLimit, 'a'), std::string(audit::kValueLimit, 'a')},
      {std::string(audit::kValueLimit + 1, 'a'), std::string(audit::kValueLimit, 'a') + "..."},
      // A two-byte character that would straddle the bound is left out whole.
      {std::string(audit::kValueLimit - 1, 'a') + "\xc3\xa9",
       std::string(audit::kValueLimit - 1, 'a') + "..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(audit::value(in), out) << in;
}

}  // namespace
}  // namespace corvane_gateway
