#include "corvane_node/advisory/help.hpp"

#include <gtest/gtest.h>

#include <set>

#include "corvane_node/advisory/egress.hpp"

namespace corvane_node::advisory {
namespace {

std::vector<std::string_view> labels(std::string_view message) {
  std::vector<std::string_view> out;
  for (const auto* row : static_help_lookup(message)) out.push_back(row->label);
  return out;
}

TEST(AssistantHelp, TableExplainsEveryStatusWordItMayMeet) {
  std::set<std::string_view> seen;
  for (const auto& row : HELP_TABLE) {
    EXPECT_TRUE(seen.insert(row.label).second) << "repeated " << row.label;
    EXPECT_FALSE(row.text.empty()) << row.label;
    for (char c : row.label) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << row.label;
    }
    // Each row answers to its own label.
    EXPECT_EQ(labels(row.label), std::vector<std::string_view>{row.label});
  }
  // Every word of the status vocabularies has a row; the six runs sit in this order.
  for (std::string_view vocab :
       {"family_off_reason", "governor_verdict", "governor_gap", "family_engage_label",
        "family_probe_verdict", "picker_fit", "advisory_gap"}) {
    for (const auto& word : vocabulary().vocabularies.at(std::string(vocab)).values) {
      EXPECT_TRUE(seen.contains(word)) << vocab << ": " << word;
    }
  }
  EXPECT_EQ(HELP_TABLE[0].label, "family_prompt_unpinned");
  EXPECT_EQ(HELP_TABLE[6].label, "resource_ceiling");
  EXPECT_EQ(HELP_TABLE[16].label, "capability_unknown");
  EXPECT_EQ(HELP_TABLE[24].label, "pairing_confirmed");
  EXPECT_EQ(HELP_TABLE[32].label, "gpu_full");
  EXPECT_EQ(HELP_TABLE[35].label, "disabled");
  EXPECT_EQ(HELP_TABLE[46].label, "late");
  EXPECT_EQ(HELP_TABLE[47].label, "cloud_not_allowed");
}

TEST(AssistantHelp, LookupByWholeWordsInTableOrder) {
  struct Case {
    std::string_view message;
    std::vector<std::string_view> rows;
  };
  const Case cases[] = {
      {"what does cap_reached?", {"cap_reached"}},
      {"WHAT DOES CAP_REACHED MEAN", {"cap_reached"}},
      {"first timeout, then schema", {"timeout", "schema"}},
      {"schema timeout schema", {"timeout", "schema"}},
      {"late late late", {"late"}},
      {"gpu-full", {}},
      {"gpu_fullest", {}},
      {"xgpu_full", {}},
      {"\u00e9t\u00e9 disabled", {"disabled"}},
      {"caf\u00e9disabled", {"disabled"}},  // a letter outside ASCII separates words
      {"", {}},
      {"  ?!-. ", {}},
      {"gpu_full.ram_only", {"gpu_full", "ram_only"}},
      {"why ram_only and not gpu_full", {"gpu_full", "ram_only"}},
      // Full lower-casing: the Kelvin sign becomes k; the dotted capital I becomes i and a
      // combining dot, which ends the word.
      {"\u212Av_unmodeled", {"kv_unmodeled"}},
      {"dISABLED", {"disabled"}},
      {"d\u0130sabled", {}},
      {"protocol\xff", {"protocol"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(c.message), c.rows) << c.message;
}

}  // namespace
}  // namespace corvane_node::advisory
