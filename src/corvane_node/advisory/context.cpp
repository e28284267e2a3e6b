/*
 * Decides which context fields may go into a request, and turns those into JSON. Each field must
 * have a key that the redactor lets through, a declared type for that key, and a value that fits
 * the type; a field that fails is left out and counted, and the rest go on. Picker rows are
 * filtered one by one within their field, and their losses go into the same count. The text checks
 * at the end set the limits for names and versions, and the admitted fields are finally copied
 * into one object.
 */
#include "corvane_node/advisory/context.hpp"

#include <algorithm>

#include "corvane_node/advisory/egress.hpp"
#include "corvane_telemetry/redact.hpp"
#include "platform/codec/utf8.hpp"

namespace corvane_node::advisory {

namespace {

namespace utf8 = platform::codec::utf8;
using Kind = DeclaredType::Kind;

// Counted in code points, so the text may take more than 128 bytes; the version limit below is in
// bytes.
constexpr std::size_t kMaxDisplayChars = 128;
constexpr std::size_t kMaxVersionChars = 32;
constexpr std::string_view kRedactedPrefix = "[REDACTED:";
constexpr std::string_view kPickerFit = "picker_fit";

// Covers the C0 controls, DEL and the C1 controls. Tab and line feed are among them, so display
// text stays on one line.
bool is_control(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159);
}

// The row as the eight-member object, or none when a member breaks its rule. A row without a
// fit or a census count is refused here: the body check admits no null, and a row the body check
// would refuse must not reach the body. A refused row goes alone; its neighbours are still sent.
std::optional<boost::json::object> admit_row(const ContextPickerRow& row) {
  // Both names must be non-empty, so a row whose name was missing from the model list is refused
  // here.
  auto display_name = admit_bound(row.display_name);
  auto quant_method = admit_bound(row.quant_method);
  if (!display_name || !quant_method) return std::nullopt;
  if (!row.fit || !vocab_contains(kPickerFit, *row.fit)) return std::nullopt;
  if (!row.census_peers) return std::nullopt;
  boost::json::object o;
  o["census_peers"] = *row.census_peers;
  o["display_name"] = std::move(*display_name);
  o["download_mb"] = row.download_mb;
  o["fit"] = *row.fit;
  o["quant_bits"] = row.quant_bits;
  o["quant_method"] = std::move(*quant_method);
  o["ram_mb_est"] = row.ram_mb_est;
  o["recommended"] = row.recommended;
  return o;
}

// `dropped` counts the picker rows left out of a field that is still sent.
std::optional<boost::json::value> admit_value(const DeclaredType& type, const ContextValue& value,
                                              std::size_t& dropped) {
  const auto& v = value.value;
  switch (type.kind) {
    case Kind::Integer:
      if (const auto* i = std::get_if<ContextValue::Integer>(&v))
        return boost::json::value(i->value);
      return std::nullopt;
    case Kind::Boolean:
      if (const auto* b = std::get_if<ContextValue::Boolean>(&v))
        return boost::json::value(b->value);
      return std::nullopt;
    case Kind::Enum:
      // The value must name the declared vocabulary and the word must be in it; a word valid only
      // in another vocabulary is refused.
      if (const auto* e = std::get_if<ContextValue::Enum>(&v);
          e && e->vocabulary == type.vocabulary && vocab_contains(type.vocabulary, e->word)) {
        return boost::json::value(e->word);
      }
      return std::nullopt;
    case Kind::Version:
      if (const auto* s = std::get_if<ContextValue::Version>(&v); s && is_version_string(s->text)) {
        return boost::json::value(s->text);
      }
      return std::nullopt;
    case Kind::GpuName:
      if (const auto* s = std::get_if<ContextValue::GpuName>(&v)) return admit_bound(s->text);
      return std::nullopt;
    case Kind::DisplayName:
      if (const auto* s = std::get_if<ContextValue::DisplayName>(&v)) return admit_bound(s->text);
      return std::nullopt;
    case Kind::VocabCountMap: {
      const auto* m = std::get_if<ContextValue::VocabCounts>(&v);
      if (!m || m->vocabulary != type.vocabulary) return std::nullopt;
      boost::json::object o;
      for (const auto& [word, count] : m->counts) {
        // One unknown word refuses the whole map, unlike a bad picker row, which goes alone.
        if (!vocab_contains(type.vocabulary, word)) return std::nullopt;
        o[word] = count;
      }
      return boost::json::value(std::move(o));
    }
    case Kind::PickerRows: {
      const auto* p = std::get_if<ContextValue::PickerRows>(&v);
      if (!p) return std::nullopt;
      // A configured maximum of 0 still allows one row.
      const auto limit =
          std::max<std::size_t>(vocabulary().assistant_context_block.max_picker_rows, 1);
      // Too many rows refuse the whole field instead of being trimmed: with a limit of 8, nine
      // rows send none. The caller has to cut the list first.
      if (p->rows.size() > limit) return std::nullopt;
      boost::json::array rows;
      for (const auto& row : p->rows) {
        auto o = admit_row(row);
        if (!o) {
          ++dropped;
          continue;
        }
        rows.push_back(std::move(*o));
      }
      // When each row was refused, the field is still sent, as an empty array.
      return boost::json::value(std::move(rows));
    }
  }
  return std::nullopt;
}

}  // namespace

// Copies the values, so the admitted set remains usable afterwards.
boost::json::object AdmittedContext::to_object() const {
  boost::json::object o;
  o.reserve(admitted.size());
  for (const auto& [key, value] : admitted) o[key] = value;
  return o;
}

AdmittedContext admit_context(std::vector<ContextField> fields) {
  const corvane_telemetry::redact::Redactor redactor;
  AdmittedContext out;
  for (auto& field : fields) {
    std::optional<boost::json::value> admitted;
    // Probes the key alone with a harmless value: if even "x" comes back redacted, the key itself
    // marks the field as sensitive.
    if (!redactor.redact_field(field.key, "x").starts_with(kRedactedPrefix)) {
      if (auto declared = context_field_type(field.key)) {
        if (auto type = parse_declared_type(*declared))
          admitted = admit_value(*type, field.value, out.dropped);
      }
    }
    if (!admitted) {
      // Adds one for the whole field, on top of rows already counted. One undeclared field and one
      // list with two refused rows give 3.
      ++out.dropped;
      continue;
    }
    // When a key occurs twice, the later admitted value replaces the earlier one; a later refused
    // one leaves it in place.
    out.admitted.insert_or_assign(std::move(field.key), std::move(*admitted));
  }
  return out;
}

// Accepts 1 to 128 characters of valid UTF-8 without controls, and stops at the first that breaks
// the rule.
bool is_bounded_display_text(std::string_view text) {
  if (text.empty()) return false;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto s = utf8::step(text, pos);
    // A malformed byte is no character: it could not travel in a JSON body as written.
    if (!s.valid || is_control(s.code_point) || ++chars > kMaxDisplayChars) return false;
    // Advances by the bytes of the whole character, so the next step starts on a boundary.
    pos += s.length;
  }
  return true;
}

std::optional<boost::json::value> admit_bound(std::string_view text) {
  if (!is_bounded_display_text(text)) return std::nullopt;
  return boost::json::value(boost::json::string(text));
}

// Only ASCII letters, digits, dot, plus and hyphen pass: "0.2.42" is accepted, while a space or an
// underscore refuses the text.
bool is_version_string(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionChars) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-';
  });
}

// Upper-case digits are refused, so a value has just one accepted spelling.
bool is_16_lower_hex(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace corvane_node::advisory
