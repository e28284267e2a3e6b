/*
 * Reads the egress vocabulary JSON into a typed record and answers membership and type lookups
 * against it. Parsing goes from read_document through a table-driven record reader to
 * read_section, which fills one section of a single EgressVocabulary by reference, and the first
 * error ends the read. The first call to vocabulary() parses the embedded document into a
 * function-local static, and the lookups without a record argument go through it. The views
 * returned by the field lookups point into that static record, so they need no copy while the
 * program runs.
 */
#include "corvane_node/advisory/egress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "corvane_node/advisory/texts.hpp"
#include "platform/codec/fatal.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_node::advisory {

namespace {

namespace json = platform::json;
using json::Result;

// Writes `out` only after a good read, so on failure the target keeps its earlier value.
Result<void> store_string(json::TextReader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Appends without clearing, so `out` must start empty. Order and repeated words are kept as read.
Result<void> read_string_list(json::TextReader& r, std::vector<std::string>& out) {
  return r.read_sequence([&]() -> Result<void> {
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    return {};
  });
}

// A map with free text keys; a repeated key keeps its later value.
Result<void> read_map(json::TextReader& r, json::FunctionRef<Result<void>(std::string)> on_value) {
  // The brace is checked before it is consumed, so any other value is reported as a wrong type
  // rather than as a broken map.
  if (r.peek_nonws() != '{') return std::unexpected(r.invalid_type_here("a map"));
  r.advance();
  if (auto e = r.enter(); !e) return e;
  auto members = r.read_members([&](std::string_view key) -> Result<void> {
    // The callback has to consume the colon itself, before on_value reads the value that follows.
    if (auto e = r.expect_colon(); !e) return e;
    return on_value(std::string(key));
  });
  // The member result is held in `members` so that leave() balances enter() on the error path too.
  r.leave();
  return members;
}

// The rule that a later value wins comes from insert_or_assign, not from read_map: {"a": "x", "a":
// "y"} ends as a -> y.
Result<void> read_text_map(json::TextReader& r, TextMap& out) {
  return read_map(r, [&](std::string key) -> Result<void> {
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(std::move(key), std::move(*v));
    return {};
  });
}

// Drops the reader's success value and passes on only errors. An absent optional member therefore
// goes unreported and its target keeps the default.
Result<void> read_record(json::TextReader& r, const json::RecordShape& shape,
                         json::FunctionRef<Result<void>(std::size_t)> read_field) {
  auto seen = r.read_record(shape, read_field);
  if (!seen) return std::unexpected(seen.error());
  return {};
}

// The order matters: a name's position here is the index handed to the read_field callback, and
// also its bit in optional_fields.
constexpr std::string_view kVocabularyFields[] = {"values", "rule"};
// 0b10 sets bit 1 alone, so "rule" may be absent and "values" may not. Unknown members are
// tolerated, which lets "copied_from" stand in the document. min_array_elements is one past the
// last required index, here 0 + 1.
constexpr json::RecordShape kVocabularyShape{
    .type_text = "struct VocabularySet",
    .short_array_text = "struct VocabularySet with 2 elements",
    .fields = kVocabularyFields,
    .optional_fields = 0b10,
    .min_array_elements = 1,
    .deny_unknown_fields = false};

Result<void> read_vocabulary(json::TextReader& r, VocabularySet& out) {
  return read_record(r, kVocabularyShape, [&](std::size_t i) -> Result<void> {
    if (i == 0) return read_string_list(r, out.values);
    // A null rule is consumed and leaves `rule` empty, the same result as an absent one.
    auto null = r.read_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    out.rule = std::move(*v);
    return {};
  });
}

constexpr std::string_view kPlaneEnumFields[] = {"note", "values"};
constexpr json::RecordShape kPlaneEnumShape{
    .type_text = "struct PlaneEnumSection",
    .short_array_text = "struct PlaneEnumSection with 2 elements",
    .fields = kPlaneEnumFields,
    .optional_fields = 0b11,
    .min_array_elements = 0,
    .deny_unknown_fields = false};

constexpr std::string_view kContextFields[] = {"note", "value_types", "fields", "picker_row_fields",
                                               "max_picker_rows"};
// Five set bits make each member optional. An absent "fields" leaves an empty table, and then no
// context key has a declared type.
constexpr json::RecordShape kContextShape{
    .type_text = "struct AssistantContextSection",
    .short_array_text = "struct AssistantContextSection with 5 elements",
    .fields = kContextFields,
    .optional_fields = 0b11111,
    .min_array_elements = 0,
    .deny_unknown_fields = false};

constexpr std::string_view kAggregationFields[] = {"events"};
// No optional bit is set, so "events" must be present even when its list is empty.
constexpr json::RecordShape kAggregationShape{
    .type_text = "struct AggregationAllowlist",
    .short_array_text = "struct AggregationAllowlist with 1 element",
    .fields = kAggregationFields,
    .optional_fields = 0,
    .min_array_elements = 1,
    .deny_unknown_fields = false};

constexpr std::string_view kEmitFields[] = {"note", "events"};
constexpr json::RecordShape kEmitShape{
    .type_text = "struct EmitSiteEventsSection",
    .short_array_text = "struct EmitSiteEventsSection with 2 elements",
    .fields = kEmitFields,
    .optional_fields = 0b11,
    .min_array_elements = 0,
    .deny_unknown_fields = false};

// These positions are the case numbers in read_section; reordering one without the other would
// store sections in the wrong place.
constexpr std::string_view kTopFields[] = {"vocabularies",
                                           "plane_enum",
                                           "assistant_context_block",
                                           "aggregation_event_allowlist",
                                           "plane_telemetry_events",
                                           "emit_site_events"};
// 0b100110 sets bits 1, 2 and 5: plane_enum, assistant_context_block and emit_site_events may be
// absent. The last required index is 4, hence the minimum of 5.
constexpr json::RecordShape kTopShape{.type_text = "struct EgressVocabulary",
                                      .short_array_text = "struct EgressVocabulary with 6 elements",
                                      .fields = kTopFields,
                                      .optional_fields = 0b100110,
                                      .min_array_elements = 5,
                                      .deny_unknown_fields = false};

Result<void> read_section(json::TextReader& r, std::size_t i, EgressVocabulary& v) {
  switch (i) {
    case 0:
      return read_map(r, [&](std::string name) -> Result<void> {
        // A fresh set for each name means a repeated vocabulary replaces the earlier one whole
        // instead of adding to its words.
        VocabularySet set;
        if (auto e = read_vocabulary(r, set); !e) return e;
        v.vocabularies.insert_or_assign(std::move(name), std::move(set));
        return {};
      });
    case 1:
      return read_record(r, kPlaneEnumShape, [&](std::size_t f) -> Result<void> {
        return f == 0 ? store_string(r, v.plane_enum.note)
                      : read_string_list(r, v.plane_enum.values);
      });
    case 2: {
      auto& c = v.assistant_context_block;
      return read_record(r, kContextShape, [&](std::size_t f) -> Result<void> {
        switch (f) {
          case 0:
            return store_string(r, c.note);
          case 1:
            return read_text_map(r, c.value_types);
          case 2:
            return read_text_map(r, c.fields);
          case 3:
            return read_text_map(r, c.picker_row_fields);
          default: {
            // The limit is the largest size_t, so the cast below cannot truncate; a negative
            // number is refused as an invalid value.
            auto n = r.read_unsigned(std::numeric_limits<std::size_t>::max(), "usize");
            if (!n) return std::unexpected(n.error());
            c.max_picker_rows = static_cast<std::size_t>(*n);
            return {};
          }
        }
      });
    }
    case 3:
      return read_record(r, kAggregationShape, [&](std::size_t) -> Result<void> {
        return read_string_list(r, v.aggregation_event_allowlist.events);
      });
    case 4:
      return read_string_list(r, v.plane_telemetry_events);
    default:
      return read_record(r, kEmitShape, [&](std::size_t f) -> Result<void> {
        return f == 0 ? store_string(r, v.emit_site_events.note)
                      : read_text_map(r, v.emit_site_events.events);
      });
  }
}

// Only an object is a vocabulary document; the record reader would take an array as well.
Result<EgressVocabulary> read_document(std::string_view text) {
  json::TextReader r(text);
  // Has to come before read_record, which would accept the bracket.
  if (auto c = r.peek_nonws(); c == '[') return std::unexpected(r.invalid_type_here("a map"));
  EgressVocabulary v;
  if (auto e = read_record(r, kTopShape, [&](std::size_t i) { return read_section(r, i, v); });
      !e) {
    return std::unexpected(e.error());
  }
  // Text after the closing brace is an error, so a valid document followed by " x" is refused
  // whole.
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return v;
}

// The transparent comparator finds the key without building a string. The returned view points at
// the map's own text and lasts only while that entry does.
std::optional<std::string_view> lookup(const TextMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

// Checks structure only. Whether each declared type parses and names an existing vocabulary is
// left to the tests.
std::expected<EgressVocabulary, platform::json::Error> parse_egress_vocabulary(
    std::string_view text) {
  return read_document(text);
}

const EgressVocabulary& vocabulary() {
  // Initialization of a local static is thread-safe: concurrent first callers wait for one parse,
  // then share its result.
  static const EgressVocabulary parsed = [] {
    auto v = parse_egress_vocabulary(egress_document());
    // fatal does not return, so the dereference below happens only on a parsed record.
    if (!v) platform::codec::fatal(fmt::format(texts::kEgressMustParse, v.error()));
    return std::move(*v);
  }();
  return parsed;
}

// An unknown vocabulary and an unknown word both give false. A word counts only inside the named
// set: "gpu_mid" is in capacity_class, so asking engine_backend for it gives false.
bool vocab_contains(const EgressVocabulary& vocab, std::string_view name, std::string_view value) {
  auto it = vocab.vocabularies.find(name);
  if (it == vocab.vocabularies.end()) return false;
  const auto& values = it->second.values;
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool vocab_contains(std::string_view name, std::string_view value) {
  return vocab_contains(vocabulary(), name, value);
}

std::optional<std::string_view> context_field_type(std::string_view key) {
  return lookup(vocabulary().assistant_context_block.fields, key);
}

std::optional<std::string_view> picker_row_field_type(std::string_view member) {
  return lookup(vocabulary().assistant_context_block.picker_row_fields, member);
}

std::optional<DeclaredType> parse_declared_type(std::string_view text) {
  using Kind = DeclaredType::Kind;
  // These names must match the whole text, so "picker_row" without the brackets is no type.
  static constexpr std::pair<std::string_view, Kind> kPlain[] = {
      {"integer", Kind::Integer},         {"boolean", Kind::Boolean},
      {"gpu_name_string", Kind::GpuName}, {"display_name_string", Kind::DisplayName},
      {"version_string", Kind::Version},  {"picker_row[]", Kind::PickerRows}};
  for (const auto& [name, kind] : kPlain) {
    if (text == name) return DeclaredType{kind, {}};
  }
  // The colon is part of the prefix, so a bare "enum" does not match. "enum:picker_fit" loses its
  // first 5 characters and yields "picker_fit".
  static constexpr std::pair<std::string_view, Kind> kNamed[] = {
      {"enum:", Kind::Enum}, {"vocab_count_map:", Kind::VocabCountMap}};
  for (const auto& [prefix, kind] : kNamed) {
    // The vocabulary is a view into `text`, so the caller must keep that text alive as long as the
    // result.
    if (text.starts_with(prefix)) return DeclaredType{kind, text.substr(prefix.size())};
  }
  return std::nullopt;
}

}  // namespace corvane_node::advisory
