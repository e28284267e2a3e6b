#pragma once
// The assistant's egress vocabulary: the closed, typed allowlist of everything the setup
// assistant may send to its model endpoint. One embedded JSON document, parsed once per process
// into a read-only record.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"

namespace corvane_node::advisory {

// Maps compare whole texts byte for byte, so every name and value is case-sensitive.
using TextMap = std::map<std::string, std::string, std::less<>>;

struct VocabularySet {
  std::vector<std::string> values;  // in document order
  std::optional<std::string> rule;  // held, applied by no code
};

struct PlaneEnumSection {
  std::string note;
  std::vector<std::string> values;
};

struct AssistantContextSection {
  std::string note;
  TextMap value_types;
  TextMap fields;             // context key -> declared type
  TextMap picker_row_fields;  // picker-row member -> declared type
  std::size_t max_picker_rows = 0;
};

struct AggregationAllowlist {
  std::vector<std::string> events;
};

struct EmitSiteEventsSection {
  std::string note;
  TextMap events;  // event name -> class
};

struct EgressVocabulary {
  std::map<std::string, VocabularySet, std::less<>> vocabularies;
  PlaneEnumSection plane_enum;
  AssistantContextSection assistant_context_block;
  AggregationAllowlist aggregation_event_allowlist;
  std::vector<std::string> plane_telemetry_events;
  EmitSiteEventsSection emit_site_events;
};

// The embedded "advisory-egress/1" document, byte for byte as built into the program.
std::string_view egress_document();

// Reads a vocabulary document; the error is the JSON reader's (its text with its position).
std::expected<EgressVocabulary, platform::json::Error> parse_egress_vocabulary(
    std::string_view text);

// The process-wide vocabulary: the first call parses the embedded document (a failure is a
// defect of the build and aborts the program), later calls share the record.
const EgressVocabulary& vocabulary();

// Whether the vocabulary `name` exists and holds `value` (both compared byte for byte).
bool vocab_contains(std::string_view name, std::string_view value);
bool vocab_contains(const EgressVocabulary& vocab, std::string_view name, std::string_view value);

// The declared type of a context key or of a picker-row member; none when the table lacks it.
std::optional<std::string_view> context_field_type(std::string_view key);
std::optional<std::string_view> picker_row_field_type(std::string_view member);

// A declared type of the field or picker-row table, read by its small grammar. Any other text is
// no type at all, and matches no value.
struct DeclaredType {
  enum class Kind : std::uint8_t {
    Integer,
    Boolean,
    GpuName,
    DisplayName,
    Version,
    PickerRows,
    Enum,           // "enum:" + vocabulary
    VocabCountMap,  // "vocab_count_map:" + vocabulary
  };
  Kind kind;
  std::string_view vocabulary;  // a view into the parsed text; empty unless Enum or VocabCountMap
};
std::optional<DeclaredType> parse_declared_type(std::string_view text);

}  // namespace corvane_node::advisory
