#pragma once
// Hints of the assistant's replies: each hint element becomes a recorded suggestion (displayed
// and counted, never applied), and every numeric tuning value it proposes is bounded by the frozen
// clamp table.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_node::advisory {

enum class SuggestionType : std::uint8_t { TriageSummary, TuningHint, CatalogNote, Digest };
enum class Confidence : std::uint8_t { Low, Medium, High };

// Variant names as the display text writes them ("TriageSummary", "Low", ...).
std::string_view suggestion_type_name(SuggestionType type);
std::string_view confidence_name(Confidence confidence);

struct HintValue {
  std::string target;
  double value = 0;  // after clamping
  bool clamped = false;
  bool requires_adr = false;
  friend bool operator==(const HintValue&, const HintValue&) = default;
};

struct RecordedSuggestion {
  std::vector<HintValue> hints;  // ascending byte order of their targets
  std::string rationale;
  std::optional<std::string> target;  // none: the whole fleet; else a 16-hex profile prefix
  Confidence confidence = Confidence::Low;
  SuggestionType suggestion_type = SuggestionType::TriageSummary;

  // The one-line display text: marked as untrusted and model-derived.
  std::string to_string() const;
  friend bool operator==(const RecordedSuggestion&, const RecordedSuggestion&) = default;
};

struct ClampRow {
  std::string target;
  double min = 0;
  double max = 0;
  std::string source_of_truth;
  std::string promise_metric;
  std::string direction;
};

struct ClampTable {
  std::vector<ClampRow> targets;  // document order
};

// The embedded "advisory-clamp-table/1" document, byte for byte.
std::string_view clamp_table_document();
// The process-wide table, parsed on first use (a failure is a defect of the build and aborts).
const ClampTable& clamp_table();

enum class ClampKind : std::uint8_t { Inside, Clamped, NotInTable };
struct ClampResult {
  ClampKind kind;
  double value;
  friend bool operator==(const ClampResult&, const ClampResult&) = default;
};

ClampResult clamp_hint(std::string_view target, double value);

// One hint element of a reply; none when it is refused.
std::optional<RecordedSuggestion> parse_one_suggestion(const boost::json::value& element);

}  // namespace corvane_node::advisory
