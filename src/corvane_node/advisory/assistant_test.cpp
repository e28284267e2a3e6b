// The context block the plane builds from a turn's local facts, and the cut of a long reply.
#include "corvane_node/advisory/assistant.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace corvane_node::advisory {
namespace {

namespace json = boost::json;

// Reduces the fields to their keys in order and keeps repeats, so one vector comparison catches a
// missing, extra, doubled or misplaced field.
std::vector<std::string> keys_of(const std::vector<ContextField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

TEST(AssistantContext, TheBlockHoldsTheFieldsOfTheFactsThatAreThereInItsOrder) {
  PlaneFacts bare;
  // Positional: no GPU, 16000 MB of memory, 8 cores. With no GPU, both hw.gpu fields stay out of
  // the block.
  bare.hardware = {std::nullopt, 16000, 8};
  bare.app_version = "0.2.42";
  bare.hosting_on = true;  // hosting, but no listener recorded
  EXPECT_EQ(keys_of(build_context(bare)),
            (std::vector<std::string>{"hw.logical_cpus", "hw.total_ram_mb", "picker.rows",
                                      "hosting.on", "hosting.listener", "app.version", "app.os"}));
  const auto bare_fields = build_context(bare);
  // Stops the test here on a wrong count, since the indexes below would run past the end.
  ASSERT_EQ(bare_fields.size(), 7u);
  // An empty model list still yields the picker.rows field, holding no rows.
  EXPECT_EQ(bare_fields[2].value, ContextValue::picker_rows({}));
  EXPECT_EQ(bare_fields[4].value, ContextValue::enumerated("hosting_listener_state", "none"));
  EXPECT_EQ(bare_fields[6].value, ContextValue::enumerated("os_platform", "linux"));

  // Starts from the seven bare fields. The facts set below add nine more, which makes the 16 that
  // is the block's stated maximum; the bound listener changes a value, not the count.
  PlaneFacts full = bare;
  full.hardware.gpu = HardwareFacts::Gpu{"Radeon", 8192};
  full.family = FamilyFacts{"off", "pairing_disabled"};
  full.listener_bound = true;
  full.serving_backend = "cpu";
  full.engage_last = "engaged";
  full.governor_verdict = "ok";
  full.probe_verdict = "paired";
  full.capacity_class = "gpu_mid";
  const auto fields = build_context(full);
  ASSERT_EQ(fields.size(), 16u);
  EXPECT_EQ(keys_of(fields),
            (std::vector<std::string>{
                "hw.logical_cpus", "hw.total_ram_mb", "hw.gpu.name", "hw.gpu.vram_mb",
                "picker.rows", "family.state", "family.off_reason", "family.engage_last",
                "family.governor_verdict", "family.probe_verdict", "hosting.on", "hosting.listener",
                "serving.backend", "capacity.class", "app.version", "app.os"}));
  EXPECT_EQ(fields[2].value, ContextValue::gpu_name("Radeon"));
  EXPECT_EQ(fields[3].value, ContextValue::integer(8192));
  EXPECT_EQ(fields[5].value, ContextValue::enumerated("family_state", "off"));
  EXPECT_EQ(fields[6].value, ContextValue::enumerated("family_off_reason", "pairing_disabled"));
  EXPECT_EQ(fields[11].value, ContextValue::enumerated("hosting_listener_state", "bound"));
  EXPECT_EQ(fields[13].value, ContextValue::enumerated("capacity_class", "gpu_mid"));

  // A family that is on carries no reason, so only its state appears.
  PlaneFacts on = bare;
  on.family = FamilyFacts{"on", std::nullopt};
  const auto on_keys = keys_of(build_context(on));
  EXPECT_EQ(std::count(on_keys.begin(), on_keys.end(), "family.state"), 1);
  EXPECT_EQ(std::count(on_keys.begin(), on_keys.end(), "family.off_reason"), 0);
}

TEST(AssistantContext, ModelRowsBecomeAtMostEightPickerRowsMemberByMember) {
  PlaneFacts f;
  f.model_rows.push_back(json::parse(
      R"({"display_name":"Tiny","quant_method":"Q4_K_M","quant_bits":4,"hw":{"download_mb":700,"ram_mb_est":1200},"fit":"good","recommended":true,"peers":3})"));
  // Each member of the wrong type falls back alone: the count beyond the signed 64-bit range
  // becomes 0, while the negative estimate is an integer and passes through as -2.
  f.model_rows.push_back(json::parse(
      R"({"display_name":5,"quant_bits":4.5,"hw":{"download_mb":18446744073709551615,"ram_mb_est":-2},"fit":null,"recommended":"yes","peers":null})"));
  // A row that is no object keeps its place as a default row, so later rows do not shift.
  f.model_rows.push_back(json::parse("[1,2]"));
  // Nine more rows make twelve. Each name carries its own index, so the last of the eight kept
  // must be m7.
  for (int i = 3; i < 12; ++i)
    f.model_rows.push_back(json::object{{"display_name", fmt::format("m{}", i)}});
  const auto fields = build_context(f);
  ASSERT_GE(fields.size(), 3u);
  // Index 2 holds the picker rows because no GPU fields come before them.
  const auto& rows = std::get<ContextValue::PickerRows>(fields[2].value.value).rows;
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (ContextPickerRow{"Tiny", "Q4_K_M", 4, 700, 1200, "good", true, 3}));
  EXPECT_EQ(rows[1], (ContextPickerRow{"", "", 0, 0, -2, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(rows[2], ContextPickerRow{});
  EXPECT_EQ(rows[7].display_name, "m7");
}

TEST(AssistantReply, RepliesPastFourThousandCharactersAreCut) {
  // 4000 of these take 8000 bytes, so a limit counted in bytes would cut the exact-length reply.
  const std::string e = "\u00e9";  // two bytes, one character
  std::string exact;
  for (int i = 0; i < 4000; ++i) exact += e;
  EXPECT_EQ(shorten_reply(exact), exact);
  // The mark comes on top of the 4000 characters kept, so a cut reply is longer than the limit.
  EXPECT_EQ(shorten_reply(exact + "x"), exact + "\u2026[truncated]");
  EXPECT_EQ(shorten_reply(""), "");
}

}  // namespace
}  // namespace corvane_node::advisory
