/*
 * Checks the embedded clamp table, the clamping of single values, and the path from a JSON element
 * to its display text. Most cases are rows in local arrays, run through a loop that prints the
 * failing input. Accepted elements are compared by their full display line, which covers parsing,
 * clamping, sorting and formatting together.
 */
#include "corvane_node/advisory/hints.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace corvane_node::advisory {
namespace {

namespace json = boost::json;

// Boost.JSON throws on malformed text, so the elements below must be valid JSON; a result of none
// then comes from the suggestion rules and not from the JSON parser.
std::optional<RecordedSuggestion> parse(std::string_view element) {
  return parse_one_suggestion(json::parse(element));
}

TEST(AssistantHints, ClampTableDocument) {
  const auto doc = json::parse(clamp_table_document()).as_object();
  EXPECT_EQ(doc.at("schema"), "advisory-clamp-table/1");
  EXPECT_TRUE(doc.at("frozen_by").is_string());
  EXPECT_EQ(clamp_table_document().size(), 1368u);
  const auto& t = clamp_table();
  // Comparing addresses shows that both calls return the one table and do not parse it again.
  EXPECT_EQ(&t, &clamp_table());
  // Must stop the test on a mismatch, because the loop below indexes three rows.
  ASSERT_EQ(t.targets.size(), 3u);
  struct Row {
    std::string_view target;
    double min, max;
  };
  const Row rows[] = {{"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT", 0.0, 1.0},
                      {"CVP_SHADOW_QUEUE_MEASURED_WEIGHT", 0.0, 1.0},
                      {"CVP_SHADOW_QUEUE_CAP_MS", 1000.0, 120000.0}};
  // Compares by position, so the order of the rows in the document is checked too. Exact
  // comparison of the doubles is fine, as these bounds are whole numbers.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t.targets[i].target, rows[i].target);
    EXPECT_EQ(t.targets[i].min, rows[i].min);
    EXPECT_EQ(t.targets[i].max, rows[i].max);
    EXPECT_EQ(t.targets[i].promise_metric, "ttft_p50_ms");
    EXPECT_EQ(t.targets[i].direction, "down");
    EXPECT_FALSE(t.targets[i].source_of_truth.empty());
  }
}

// Tests each edge of the 1000 to 120000 range from both sides: the edges themselves stay inside,
// 500 rises to 1000 and 120001 drops to 120000. The lower-case spelling of a known target counts
// as absent, so its 5 comes back unchanged.
TEST(AssistantHints, ClampBoundsAreInclusive) {
  struct Case {
    std::string_view target;
    double value;
    ClampResult result;
  };
  const Case cases[] = {
      {"CVP_SHADOW_QUEUE_CAP_MS", 500, {ClampKind::Clamped, 1000}},
      {"CVP_SHADOW_QUEUE_CAP_MS", 1000, {ClampKind::Inside, 1000}},
      {"CVP_SHADOW_QUEUE_CAP_MS", 120000, {ClampKind::Inside, 120000}},
      {"CVP_SHADOW_QUEUE_CAP_MS", 120001, {ClampKind::Clamped, 120000}},
      {"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT", -0.5, {ClampKind::Clamped, 0}},
      {"CVP_SHADOW_QUEUE_MEASURED_WEIGHT", 0.25, {ClampKind::Inside, 0.25}},
      {"CVP_SHADOW_QUEUE_MEASURED_WEIGHT", 1.5, {ClampKind::Clamped, 1}},
      {"cvp_shadow_queue_cap_ms", 5, {ClampKind::NotInTable, 5}},
      {"CVP_GATEWAY_PORT", 3, {ClampKind::NotInTable, 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clamp_hint(c.target, c.value), c.result) << c.target << c.value;
}

// The expected lines also fix the details of the format: the dash and space remain when there is
// no rationale, and a clamped hint shows the bound and not the proposed number.
TEST(AssistantHints, ElementsAcceptedAndTheirDisplayText) {
  struct Case {
    std::string_view element;
    std::string_view display;
  };
  // In the case with "Z", 12345678901234567 lies above 2^53, where neighbouring doubles are 2
  // apart, so it is shown as 12345678901234568. The same case shows 1.0 printed as 1 and -2.5e3 as
  // -2500.
  const Case cases[] = {
      {R"({"type":"digest","target":"fleet","confidence":"low"})",
       "[assistant \u2014 untrusted, model-derived] Digest target=fleet confidence=Low \u2014 "},
      {R"({"type":"triage_summary","target":"0123456789abcdef","confidence":"high","rationale":"engine restarts"})",
       "[assistant \u2014 untrusted, model-derived] TriageSummary target=0123456789abcdef "
       "confidence=High \u2014 engine restarts"},
      {R"({"type":"tuning_hint","target":"fleet","confidence":"medium","rationale":7,"hint":{"CVP_SHADOW_QUEUE_CAP_MS":500}})",
       "[assistant \u2014 untrusted, model-derived] TuningHint target=fleet confidence=Medium "
       "CVP_SHADOW_QUEUE_CAP_MS=1000 (clamped) \u2014 "},
      {R"({"type":"catalog_note","target":"fleet","confidence":"low","hint":{"CVP_SHADOW_QUEUE_CAP_MS":120000}})",
       "[assistant \u2014 untrusted, model-derived] CatalogNote target=fleet confidence=Low "
       "CVP_SHADOW_QUEUE_CAP_MS=120000 \u2014 "},
      {R"({"type":"digest","target":"fleet","confidence":"low","hint":{"CVP_SHADOW_QUEUE_CAP_MS":120001}})",
       "[assistant \u2014 untrusted, model-derived] Digest target=fleet confidence=Low "
       "CVP_SHADOW_QUEUE_CAP_MS=120000 (clamped) \u2014 "},
      // Hint values in ascending order of their targets, whatever the element's order.
      {R"({"type":"digest","target":"fleet","confidence":"low","hint":{"ZETA":3,"CVP_SHADOW_QUEUE_MEASURED_WEIGHT":0.25,"CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT":-0.5}})",
       "[assistant \u2014 untrusted, model-derived] Digest target=fleet confidence=Low "
       "CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT=0 (clamped) CVP_SHADOW_QUEUE_MEASURED_WEIGHT=0.25 "
       "ZETA=3 (requires_adr) \u2014 "},
      {R"({"type":"digest","target":"fleet","confidence":"low","hint":{"X":1.0,"Y":-2.5e3,"Z":12345678901234567}})",
       "[assistant \u2014 untrusted, model-derived] Digest target=fleet confidence=Low "
       "X=1 (requires_adr) Y=-2500 (requires_adr) Z=12345678901234568 (requires_adr) \u2014 "},
      {R"({"type":"digest","target":"fleet","confidence":"low","hint":"not an object","extra":[1]})",
       "[assistant \u2014 untrusted, model-derived] Digest target=fleet confidence=Low \u2014 "},
  };
  for (const auto& c : cases) {
    auto s = parse(c.element);
    ASSERT_TRUE(s.has_value()) << c.element;
    EXPECT_EQ(s->to_string(), c.display) << c.element;
  }
  // Looks at the stored fields directly, since the display text cannot tell an empty target from
  // the word "fleet".
  auto s = parse(R"({"type":"digest","target":"fleet","confidence":"low","hint":{"B":2,"A":1}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->target.has_value());
  ASSERT_EQ(s->hints.size(), 2u);
  // The two flags are clamped and then requires_adr. "A" is not in the table, so its value is kept
  // and only the second flag is set; it comes first although the element names "B" first.
  EXPECT_EQ(s->hints[0], (HintValue{"A", 1, false, true}));
  EXPECT_EQ(s->hints[1], (HintValue{"B", 2, false, true}));
}

// After the two values that are not objects, each element departs from an acceptable one in a
// single member, so a failure points to one rule. The hex targets cover upper case, 15 digits and
// 17 digits, and the hint with "A" and "B" shows that one good number does not rescue a bad
// neighbour.
TEST(AssistantHints, ElementsRefused) {
  const std::string_view refused[] = {
      R"([])",
      R"("digest")",
      R"({"type":"Digest","target":"fleet","confidence":"low"})",
      R"({"type":"digest","target":"fleet","confidence":"Medium"})",
      R"({"type":"digest","target":"FLEET","confidence":"low"})",
      R"({"type":"digest","target":"0123456789ABCDEF","confidence":"low"})",
      R"({"type":"digest","target":"0123456789abcde","confidence":"low"})",
      R"({"type":"digest","target":"0123456789abcdef0","confidence":"low"})",
      R"({"type":"digest","confidence":"low"})",
      R"({"target":"fleet","confidence":"low"})",
      R"({"type":"digest","target":"fleet"})",
      R"({"type":"advice","target":"fleet","confidence":"low"})",
      R"({"type":"digest","target":5,"confidence":"low"})",
      R"({"type":"digest","target":"fleet","confidence":"low","hint":{"CVP_SHADOW_QUEUE_CAP_MS":"500"}})",
      R"({"type":"digest","target":"fleet","confidence":"low","hint":{"A":1,"B":true}})",
      R"({"type":"digest","target":"fleet","confidence":"low","hint":{"A":null}})",
  };
  for (auto e : refused) EXPECT_FALSE(parse(e).has_value()) << e;
}

TEST(AssistantHints, RationaleIsCutAfter2000Characters) {
  // Builds the object directly, so the long rationale needs no JSON escaping.
  auto with_rationale = [](const std::string& r) {
    json::object o{
        {"type", "digest"}, {"target", "fleet"}, {"confidence", "low"}, {"rationale", r}};
    return parse_one_suggestion(o);
  };
  const std::string head =
      "[assistant \u2014 untrusted, model-derived] Digest target=fleet confidence=Low \u2014 ";
  // Each of these letters takes two bytes, so 2000 of them make 4000 bytes. A limit counted in
  // bytes would cut this text and fail the first comparison.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  auto whole = with_rationale(wide);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->to_string(), head + wide);
  // The added "x" is character 2001: it is dropped and the marker takes its place, while exactly
  // 2000 characters above get no marker.
  auto cut = with_rationale(wide + "x");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->to_string(), head + wide + "\u2026[TRUNCATED]");
}

}  // namespace
}  // namespace corvane_node::advisory
