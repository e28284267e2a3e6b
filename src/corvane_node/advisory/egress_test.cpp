/*
 * Pins the content of the embedded vocabulary and the behaviour of its reader, lookups and type
 * grammar. The content test compares two readings of the same text: the typed record from
 * vocabulary(), and a plain Boost.JSON tree that still has the member order and the prose the
 * record drops. The reader tests edit such a tree or build small documents by hand, then feed the
 * text to parse_egress_vocabulary and look for a fragment of the error. The shared record is only
 * read, so the tests do not depend on their order.
 */
#include "corvane_node/advisory/egress.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <thread>

namespace corvane_node::advisory {
namespace {

namespace json = boost::json;

std::string without(std::string_view key) {
  auto doc = json::parse(egress_document()).as_object();
  // Erasing may move the last member into the gap and so change the order. That does no harm,
  // since the reader finds members by name.
  doc.erase(key);
  return json::serialize(doc);
}

// The embedded document as a tree, for editing one member and reading it again.
json::object document_tree() {
  return json::parse(egress_document()).as_object();
}

TEST(AssistantEgress, EmbeddedDocumentHoldsTheAllowlist) {
  const auto& v = vocabulary();
  EXPECT_EQ(&v, &vocabulary());  // parsed once, shared

  // Twenty vocabularies, in document order with their word counts.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"cvp_v1_section_6_5_error_registry", 16},
      {"finish_reason", 4},
      {"served_by", 3},
      {"divergence_verdict", 2},
      {"cancel_round_reason", 3},
      {"advisory_gap", 12},
      {"suggestion_type", 4},
      {"confidence", 3},
      {"serving_session_ended_code", 17},
      {"family_state", 2},
      {"family_off_reason", 7},
      {"family_engage_label", 8},
      {"governor_verdict", 6},
      {"governor_gap", 1},
      {"family_probe_verdict", 2},
      {"hosting_listener_state", 2},
      {"engine_backend", 2},
      {"capacity_class", 4},
      {"os_platform", 3},
      {"picker_fit", 3}};
  // The record keeps vocabularies in a sorted map, so document order can be checked only on the
  // tree, whose iteration follows insertion.
  const auto tree = document_tree();
  const auto& vocabs = tree.at("vocabularies").as_object();
  // Must be fatal: the loop below indexes `expected` by position and would run past its end if the
  // document had more vocabularies.
  ASSERT_EQ(vocabs.size(), expected.size());
  std::size_t i = 0;
  for (const auto& member : vocabs) {
    EXPECT_EQ(member.key(), expected[i].first);
    // Guards the at() below, which would throw on a missing name and end the test without saying
    // which one.
    ASSERT_TRUE(v.vocabularies.contains(expected[i].first));
    const auto& set = v.vocabularies.at(expected[i].first);
    EXPECT_EQ(set.values.size(), expected[i].second) << expected[i].first;
    // A set drops repeats, so equal sizes prove that no word occurs twice in a vocabulary.
    EXPECT_EQ(std::set<std::string>(set.values.begin(), set.values.end()).size(),
              set.values.size());
    // Every vocabulary says where its words come from, except the one that carries a rule.
    const bool ruled = expected[i].first == "serving_session_ended_code";
    EXPECT_EQ(set.rule.has_value(), ruled);
    // "copied_from" is not part of the typed record, so it has to be read from the tree.
    EXPECT_EQ(member.value().as_object().contains("copied_from"), !ruled);
    ++i;
  }
  // Compared word for word and in order, where the table above checks only the number of words.
  EXPECT_EQ(v.vocabularies.at("advisory_gap").values,
            (std::vector<std::string>{"disabled", "not_hosting", "no_config", "cap_reached",
                                      "empty_after_redaction", "timeout", "http_error",
                                      "response_oversized", "schema", "late", "rate_limited",
                                      "request_oversized"}));

  const auto& block = v.assistant_context_block;
  EXPECT_EQ(block.fields.size(), 20u);
  EXPECT_EQ(block.fields.at("picker.rows"), "picker_row[]");
  EXPECT_EQ(block.fields.at("status.error_counts"),
            "vocab_count_map:cvp_v1_section_6_5_error_registry");
  EXPECT_EQ(block.fields.at("app.version"), "version_string");
  EXPECT_EQ(block.picker_row_fields.size(), 8u);
  EXPECT_EQ(block.picker_row_fields.at("fit"), "enum:picker_fit");
  EXPECT_EQ(block.max_picker_rows, 8u);
  EXPECT_EQ(block.value_types.size(), 8u);

  // Every declared type is one the gate knows, and names a vocabulary the document has.
  for (const auto* table : {&block.fields, &block.picker_row_fields}) {
    for (const auto& [key, declared] : *table) {
      auto type = parse_declared_type(declared);
      ASSERT_TRUE(type.has_value()) << key;
      if (type->kind == DeclaredType::Kind::Enum ||
          type->kind == DeclaredType::Kind::VocabCountMap) {
        // A misspelt vocabulary name would still parse as a type, but no word would ever match it,
        // so the field could never hold an accepted value.
        EXPECT_TRUE(v.vocabularies.contains(type->vocabulary)) << key;
      }
    }
  }

  // The sections held for the record.
  EXPECT_EQ(v.plane_enum.values, std::vector<std::string>{"assistant"});
  EXPECT_TRUE(v.aggregation_event_allowlist.events.empty());
  EXPECT_EQ(v.plane_telemetry_events,
            (std::vector<std::string>{"assistant.turn.sent", "assistant.turn.gap"}));
  std::map<std::string, int> classes;
  // Counts events by class. 98 excluded and 2 plane_own add up to the 100 entries, so a third
  // class or a misspelt one would show up here.
  for (const auto& [event, cls] : v.emit_site_events.events) ++classes[cls];
  EXPECT_EQ(v.emit_site_events.events.size(), 100u);
  EXPECT_EQ(classes, (std::map<std::string, int>{{"excluded", 98}, {"plane_own", 2}}));
  EXPECT_EQ(v.emit_site_events.events.at("assistant.turn.gap"), "plane_own");
  // The reader skips "schema" and "contract" as unknown members, so their presence is checked on
  // the tree.
  EXPECT_EQ(tree.at("schema"), "advisory-egress/1");
  EXPECT_EQ(tree.at("contract").as_object().size(), 5u);
  EXPECT_EQ(tree.at("contract").at("value_types").as_object().size(), 6u);
}

TEST(AssistantEgress, FirstCallersShareOneParse) {
  // Sized up front and never resized, so the references taken by the threads stay valid.
  std::vector<const EgressVocabulary*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the vector needs no lock; the joins below make the writes
  // visible before they are compared.
  for (auto& s : seen) threads.emplace_back([&s] { s = &vocabulary(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
}

TEST(AssistantEgress, MembershipIsWholeTextInOneNamedVocabulary) {
  struct Case {
    std::string_view vocabulary, value;
    bool contained;
  };
  // Near misses in case, trailing space, prefix and emptiness must all fail. "cpu" belongs to two
  // vocabularies and passes in both, while "gpu_mid" fails under engine_backend because it is a
  // word of capacity_class alone.
  const Case cases[] = {
      {"picker_fit", "gpu_full", true},
      {"picker_fit", "GPU_FULL", false},
      {"picker_fit", "gpu_full ", false},
      {"picker_fit", "gpu", false},
      {"picker_fit", "", false},
      {"timestamp_utc", "2026-01-01T00:00:00Z", false},  // a type name, not a vocabulary
      {"timestamp_utc", "", false},
      {"engine_backend", "cpu", true},
      {"capacity_class", "cpu", true},
      {"engine_backend", "gpu_mid", false},
      {"serving_session_ended_code", "recv", true},
      {"serving_session_ended_code", "recv: connection reset", false},  // the rule is not applied
      {"Picker_fit", "gpu_full", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vocab_contains(c.vocabulary, c.value), c.contained)
        << c.vocabulary << " / " << c.value;
  }
}

TEST(AssistantEgress, ReaderRequiresWhatTheGateNeedsAndSkipsProse) {
  // Prose and the sections no code consults may go.
  for (std::string_view key :
       {"schema", "frozen_by", "contract", "emit_site_events", "plane_enum"}) {
    // These pass for two reasons: "schema", "frozen_by" and "contract" are unknown to the
    // top-level shape, while "emit_site_events" and "plane_enum" are known to it but marked
    // optional.
    EXPECT_TRUE(parse_egress_vocabulary(without(key)).has_value()) << key;
  }
  for (std::string_view key :
       {"plane_telemetry_events", "vocabularies", "aggregation_event_allowlist"}) {
    auto r = parse_egress_vocabulary(without(key));
    ASSERT_FALSE(r.has_value()) << key;
    // Looks for a fragment because the full error text also carries a position, which shifts with
    // the document.
    EXPECT_NE(r.error().to_string().find(fmt::format("missing field `{}`", key)), std::string::npos)
        << r.error().to_string();
  }

  auto tree = document_tree();
  for (auto& vocab : tree.at("vocabularies").as_object())
    vocab.value().as_object().erase("copied_from");
  // With "copied_from" gone, each vocabulary still has its one required member, "values".
  EXPECT_TRUE(parse_egress_vocabulary(json::serialize(tree)).has_value());

  // Without the context block the field table is empty: the gate would drop every field.
  auto no_block = parse_egress_vocabulary(without("assistant_context_block"));
  // Fatal because the next lines dereference the result.
  ASSERT_TRUE(no_block.has_value());
  EXPECT_TRUE(no_block->assistant_context_block.fields.empty());
  EXPECT_EQ(no_block->assistant_context_block.max_picker_rows, 0u);

  auto lacking_values = document_tree();
  // Removes a required member two levels down, to show that an error inside one vocabulary fails
  // the whole document.
  lacking_values.at("vocabularies").as_object().at("picker_fit").as_object().erase("values");
  auto r = parse_egress_vocabulary(json::serialize(lacking_values));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("missing field `values`"), std::string::npos)
      << r.error().to_string();

  auto null_rule = document_tree();
  // Only this vocabulary carries a rule, so setting it to null shows that null reads as no rule
  // rather than as a type error.
  null_rule.at("vocabularies").as_object().at("serving_session_ended_code").as_object()["rule"] =
      nullptr;
  auto nr = parse_egress_vocabulary(json::serialize(null_rule));
  ASSERT_TRUE(nr.has_value());
  EXPECT_FALSE(nr->vocabularies.at("serving_session_ended_code").rule.has_value());
}

TEST(AssistantEgress, ReaderRefusesRepeatedOrMistypedMembersNamingTheRecord) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error_part;
  };
  // Supplies two of the three required top-level members, so a case that adds "vocabularies" fails
  // only for the defect it plants. The aggregation case spells its members out instead, since the
  // tail would give that member twice.
  const std::string tail =
      R"("aggregation_event_allowlist": {"events": []}, "plane_telemetry_events": [])";
  // The wrong-type cases expect the record's type name, which comes from type_text in the shape
  // tables, so renaming a record there breaks them. "[]" is refused by the bracket check in
  // read_document, before the record reader sees it.
  const Case cases[] = {
      {"vocabulary not an object", R"({"vocabularies": {"a": 5}, )" + tail + "}",
       "struct VocabularySet"},
      {"plane enum a string", R"({"vocabularies": {}, "plane_enum": "x", )" + tail + "}",
       "struct PlaneEnumSection"},
      {"context block a list",
       R"({"vocabularies": {}, "assistant_context_block": 3, )" + tail + "}",
       "struct AssistantContextSection"},
      {"emit events a number", R"({"vocabularies": {}, "emit_site_events": true, )" + tail + "}",
       "struct EmitSiteEventsSection"},
      {"aggregation a string",
       R"({"vocabularies": {}, "aggregation_event_allowlist": "", "plane_telemetry_events": []})",
       "struct AggregationAllowlist"},
      {"values given twice",
       R"({"vocabularies": {"a": {"values": [], "values": []}}, )" + tail + "}",
       "duplicate field `values`"},
      {"top member given twice", R"({"vocabularies": {}, "vocabularies": {}, )" + tail + "}",
       "duplicate field `vocabularies`"},
      {"a word not a text", R"({"vocabularies": {"a": {"values": [1]}}, )" + tail + "}",
       "invalid type"},
      {"negative row limit",
       R"({"vocabularies": {}, "assistant_context_block": {"max_picker_rows": -1}, )" + tail + "}",
       "invalid value"},
      {"trailing text", R"({"vocabularies": {}, )" + tail + "} x", "trailing characters"},
      {"not an object", "[]", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_egress_vocabulary(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The case name and the whole error are printed, as a failed search alone would not show what
    // the reader said instead.
    EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos)
        << c.name << ": " << r.error().to_string();
  }
  // The control case: the same skeleton with nothing wrong parses, so the failures above come from
  // the planted defects and not from the skeleton.
  EXPECT_TRUE(parse_egress_vocabulary(R"({"vocabularies": {}, )" + tail + "}").has_value());
}

TEST(AssistantEgress, DeclaredTypeGrammar) {
  using K = DeclaredType::Kind;
  struct Case {
    std::string_view text;
    std::optional<K> kind;
    std::string_view vocabulary;
  };
  // The last four are no types. "picker_row" and "timestamp_utc" appear as value type names in the
  // document's prose, yet the grammar knows neither; "Integer" fails on case, and "enum" lacks the
  // colon and the vocabulary after it.
  const Case cases[] = {
      {"integer", K::Integer, ""},
      {"boolean", K::Boolean, ""},
      {"gpu_name_string", K::GpuName, ""},
      {"display_name_string", K::DisplayName, ""},
      {"version_string", K::Version, ""},
      {"picker_row[]", K::PickerRows, ""},
      {"enum:picker_fit", K::Enum, "picker_fit"},
      {"vocab_count_map:finish_reason", K::VocabCountMap, "finish_reason"},
      {"picker_row", std::nullopt, ""},
      {"timestamp_utc", std::nullopt, ""},
      {"Integer", std::nullopt, ""},
      {"enum", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto t = parse_declared_type(c.text);
    // Fatal on a mismatch, so past the `continue` both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(t.has_value(), c.kind.has_value()) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->kind, *c.kind) << c.text;
    EXPECT_EQ(t->vocabulary, c.vocabulary) << c.text;
  }
}

}  // namespace
}  // namespace corvane_node::advisory
