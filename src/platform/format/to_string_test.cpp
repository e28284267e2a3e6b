/*
 * Formats two types through to_string(), one returning a string and one a view, with fmt's string
 * specs applied.
 */
#include "platform/format/to_string.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct Shown {
  int n;
  std::string to_string() const { return fmt::format("shown {}", n); }
};

struct ShownView {
  std::string_view to_string() const { return "view"; }
};

TEST(ToStringFormatter, FormatsThroughTheMemberWithTheUsualSpecs) {
  EXPECT_EQ(fmt::format("[{}]", Shown{7}), "[shown 7]");
  EXPECT_EQ(fmt::format("[{:>8}]", ShownView{}), "[    view]");
  // Precision 4 cuts "shown 12" to "show".
  EXPECT_EQ(fmt::format("{:.4}", Shown{12}), "show");
}

}  // namespace
