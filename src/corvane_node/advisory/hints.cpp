/*
 * Turns one JSON element of an assistant reply into a suggestion that can be shown as a line of
 * text. Parsing checks the type, confidence and target, then passes each numeric hint through a
 * clamp table that is read from an embedded document on first use and kept for the life of the
 * process. Numbers for known targets are held within their range, and unknown targets keep their
 * value but are flagged. Formatting works from the stored result alone, so the text shows the
 * bounded values.
 */
#include "corvane_node/advisory/hints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <utility>

#include "corvane_node/advisory/context.hpp"
#include "corvane_node/advisory/texts.hpp"
#include "platform/codec/fatal.hpp"
#include "platform/codec/utf8.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_node::advisory {

namespace {

namespace json = platform::json;
using json::Result;

// The provenance texts are read by nobody; only the targets' ranges matter.
constexpr std::string_view kClampDocument = R"doc({
  "schema": "advisory-clamp-table/1",
  "frozen_by": "ADR-033 (advisory clamp table), revision 1. This table changes only by amending that recorded decision. No new tunable targets may be added here; any hint target absent from this table is treated as requires_adr=true, and no range is ever improvised here. A clamp bounds only what the assistant displays: no hint is ever applied to a setting.",
  "targets": [
    {
      "target": "CVP_SHADOW_QUEUE_ADVERTISED_WEIGHT",
      "min": 0.0,
      "max": 1.0,
      "source_of_truth": "corvane_scheduler shadow ranking module contract: the queue weights are clamped to [0, 1] when read from the process environment",
      "promise_metric": "ttft_p50_ms",
      "direction": "down"
    },
    {
      "target": "CVP_SHADOW_QUEUE_MEASURED_WEIGHT",
      "min": 0.0,
      "max": 1.0,
      "source_of_truth": "corvane_scheduler shadow ranking module",
      "promise_metric": "ttft_p50_ms",
      "direction": "down"
    },
    {
      "target": "CVP_SHADOW_QUEUE_CAP_MS",
      "min": 1000.0,
      "max": 120000.0,
      "source_of_truth": "corvane_scheduler shadow ranking module: the default 120000 mirrors the protocol's deadlineMs ceiling; the 1000 floor mirrors its 1000 ms minimum deadline, below which no request is ever admitted",
      "promise_metric": "ttft_p50_ms",
      "direction": "down"
    }
  ]
})doc";

// Limits only the displayed text; the stored rationale keeps its full length.
constexpr std::size_t kMaxRationaleChars = 2000;

// The position of a word is cast straight to SuggestionType, so this list, the names below and the
// enumerators must keep the same order.
constexpr std::string_view kTypeWords[] = {"triage_summary", "tuning_hint", "catalog_note",
                                           "digest"};
constexpr std::string_view kTypeNames[] = {"TriageSummary", "TuningHint", "CatalogNote", "Digest"};
// Indexed like the type words: "medium" is at 1, which is Confidence::Medium and the name
// "Medium".
constexpr std::string_view kConfidenceWords[] = {"low", "medium", "high"};
constexpr std::string_view kConfidenceNames[] = {"Low", "Medium", "High"};
constexpr std::string_view kFleet = "fleet";

// The order here fixes the case numbers in read_row; moving a field means moving its case too.
constexpr std::string_view kRowFields[] = {"target",         "min",      "max", "source_of_truth",
                                           "promise_metric", "direction"};
constexpr json::RecordShape kRowShape{.type_text = "struct ClampRow",
                                      .short_array_text = "struct ClampRow with 6 elements",
                                      .fields = kRowFields,
                                      .optional_fields = 0,
                                      .min_array_elements = std::nullopt,
                                      .deny_unknown_fields = false};
// The document also carries "schema" and "frozen_by", which are not listed here, so the shape
// below has to tolerate unknown fields.
constexpr std::string_view kTableFields[] = {"targets"};
constexpr json::RecordShape kTableShape{.type_text = "struct ClampTable",
                                        .short_array_text = "struct ClampTable with 1 element",
                                        .fields = kTableFields,
                                        .optional_fields = 0,
                                        .min_array_elements = std::nullopt,
                                        .deny_unknown_fields = false};

Result<void> store_string(json::TextReader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Result<void> store_double(json::TextReader& r, double& out) {
  auto v = r.read_double();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Result<void> read_row(json::TextReader& r, ClampRow& row) {
  // The callback gets the index of a field in kRowFields and must read that field's value from the
  // reader. Index 5, "direction", is handled by the default case.
  auto seen = r.read_record(kRowShape, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return store_string(r, row.target);
      case 1:
        return store_double(r, row.min);
      case 2:
        return store_double(r, row.max);
      case 3:
        return store_string(r, row.source_of_truth);
      case 4:
        return store_string(r, row.promise_metric);
      default:
        return store_string(r, row.direction);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  return {};
}

// Reads the sequence of rows in document order and then calls finish on the reader, so success
// needs that last check as well. The first error stops the reading and is returned without a
// partial table.
Result<ClampTable> read_clamp_table(std::string_view text) {
  json::TextReader r(text);
  ClampTable table;
  auto seen = r.read_record(kTableShape, [&](std::size_t) -> Result<void> {
    return r.read_sequence([&]() -> Result<void> {
      ClampRow row;
      if (auto e = read_row(r, row); !e) return e;
      table.targets.push_back(std::move(row));
      return {};
    });
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto e = r.finish(); !e) return std::unexpected(e.error());
  return table;
}

// Returns the position of the member's value in the list. A missing member, a value that is not a
// string and an unlisted word all give none; the comparison is exact, so "Digest" does not match
// "digest".
template <std::size_t N>
std::optional<std::size_t> word_index(const boost::json::object& o, std::string_view key,
                                      const std::string_view (&words)[N]) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view s = v->get_string();
  for (std::size_t i = 0; i < N; ++i) {
    if (s == words[i]) return i;
  }
  return std::nullopt;
}

// Boost.JSON stores numbers as one of three kinds, so 500 and 0.5 arrive differently and both must
// be accepted. Integers beyond 2^53 may be rounded by the conversion.
std::optional<double> number_of(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// The shortest plain decimal that reads back as `x`: 1 for 1.0, 0.25, 120000.
void append_plain(std::string& out, double x) {
  // Fixed notation writes out all the zeros, so the largest double needs 309 digits and the
  // smallest ones a little over 320 places. 400 characters hold either with a sign, which is why
  // the result's error code is not consulted.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view suggestion_type_name(SuggestionType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

std::string_view confidence_name(Confidence confidence) {
  return kConfidenceNames[static_cast<std::size_t>(confidence)];
}

std::string_view clamp_table_document() {
  return kClampDocument;
}

const ClampTable& clamp_table() {
  // The language runs this initializer once, even when several threads make the first call
  // together; later calls return the same object.
  static const ClampTable table = [] {
    auto t = read_clamp_table(kClampDocument);
    // A failed result holds no table to move from, so the fatal call must not return.
    if (!t) platform::codec::fatal(texts::kClampTableMustParse);
    return std::move(*t);
  }();
  return table;
}

// Matches the target by exact, case-sensitive name. Both bounds count as inside: for the range
// 1000 to 120000, 500 becomes 1000 and is marked clamped, while 120000 passes unchanged.
ClampResult clamp_hint(std::string_view target, double value) {
  const auto& rows = clamp_table().targets;
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const ClampRow& r) { return r.target == target; });
  if (row == rows.end()) return {ClampKind::NotInTable, value};
  if (value < row->min) return {ClampKind::Clamped, row->min};
  if (value > row->max) return {ClampKind::Clamped, row->max};
  return {ClampKind::Inside, value};
}

// Type, confidence and target are required, and a fault in one of them refuses the element. A
// rationale that is not a string or a hint that is not an object is merely ignored, and other
// members are not looked at.
std::optional<RecordedSuggestion> parse_one_suggestion(const boost::json::value& element) {
  const auto* o = element.if_object();
  if (!o) return std::nullopt;
  const auto type = word_index(*o, "type", kTypeWords);
  const auto confidence = word_index(*o, "confidence", kConfidenceWords);
  const auto* target = o->if_contains("target");
  if (!type || !confidence || !target || !target->is_string()) return std::nullopt;
  RecordedSuggestion s;
  s.suggestion_type = static_cast<SuggestionType>(*type);
  s.confidence = static_cast<Confidence>(*confidence);
  const std::string_view t = target->get_string();
  // The word for the whole fleet leaves the optional target empty; anything else must pass the hex
  // check.
  if (t != kFleet) {
    if (!is_16_lower_hex(t)) return std::nullopt;
    s.target = std::string(t);
  }
  if (const auto* r = o->if_contains("rationale"); r && r->is_string()) {
    s.rationale = std::string(r->get_string());
  }
  if (const auto* h = o->if_contains("hint"); h && h->is_object()) {
    for (const auto& [name, v] : h->get_object()) {
      auto number = number_of(v);
      // One value that is not a number refuses the whole element, including the hints already
      // collected.
      if (!number) return std::nullopt;
      const auto c = clamp_hint(name, *number);
      s.hints.push_back(HintValue{.target = std::string(name),
                                  .value = c.value,
                                  .clamped = c.kind == ClampKind::Clamped,
                                  .requires_adr = c.kind == ClampKind::NotInTable});
    }
    // Makes the stored order and the display independent of the member order in the reply, so
    // equal hints also compare equal.
    std::sort(s.hints.begin(), s.hints.end(),
              [](const HintValue& a, const HintValue& b) { return a.target < b.target; });
  }
  return s;
}

std::string RecordedSuggestion::to_string() const {
  std::string out =
      fmt::format(texts::kSuggestionHead, suggestion_type_name(suggestion_type),
                  target ? std::string_view(*target) : kFleet, confidence_name(confidence));
  for (const auto& h : hints) {
    out += ' ';
    out += h.target;
    out += '=';
    append_plain(out, h.value);
    if (h.clamped) out += texts::kSuggestionClamped;
    if (h.requires_adr) out += texts::kSuggestionRequiresAdr;
  }
  out += texts::kSuggestionRationale;
  // The limit counts characters while the cut is a byte offset: 2000 two-byte letters keep all
  // 4000 bytes, and a character is not split.
  const auto cut = platform::codec::utf8::prefix_bytes(rationale, kMaxRationaleChars);
  out.append(rationale, 0, cut);
  if (cut < rationale.size()) out += texts::kSuggestionTruncated;
  return out;
}

}  // namespace corvane_node::advisory
