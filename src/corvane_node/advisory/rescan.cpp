/*
 * Re-checks a serialised assistant request in stages, each of which assumes the one before it
 * passed: byte length, JSON parse, a second streaming pass over the same bytes for repeated keys,
 * a rule per top-level member, and last the redactor over the whole text. Context values are
 * checked by the type declared for their field name. A value holding picker rows sends each row
 * field back through the same type check, so the two functions call each other. Nothing here
 * changes the body or keeps state between calls.
 */
#include "corvane_node/advisory/rescan.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "corvane_node/advisory/context.hpp"
#include "corvane_node/advisory/egress.hpp"
#include "corvane_telemetry/redact.hpp"
#include "platform/json/text_reader.hpp"

namespace corvane_node::advisory {

namespace {

namespace json = platform::json;
using Kind = DeclaredType::Kind;

// Counts entries, not turns: request_body writes a user and an assistant entry per turn, so 64
// entries are 32 turns.
constexpr std::size_t kMaxHistory = 64;

// Whether an object anywhere in the text repeats a key. A parsed tree keeps only one of the
// copies, so a body with a repeated key would be checked in one reading and could be read in
// another by whoever receives it.
json::Result<void> refuse_repeated_keys(json::TextReader& r) {
  const auto c = r.peek_nonws();
  if (c == '{') {
    r.advance();
    if (auto e = r.enter(); !e) return e;
    // One set per object, so a key may recur at another depth: {"a":{"a":1}} passes, while
    // {"a":1,"a":2} is refused.
    std::set<std::string, std::less<>> keys;
    auto members = r.read_members([&](std::string_view key) -> json::Result<void> {
      if (!keys.emplace(key).second) {
        return std::unexpected(r.error_here(json::Error::Kind::data, "repeated key"));
      }
      if (auto e = r.expect_colon(); !e) return e;
      return refuse_repeated_keys(r);
    });
    r.leave();
    return members;
  }
  if (c == '[') return r.read_sequence([&] { return refuse_repeated_keys(r); });
  return r.skip_value();
}

// Also false when the reader itself fails, so true means the value was read through and no object
// repeated a key.
bool has_unique_keys(std::string_view body) {
  json::TextReader r(body);
  return refuse_repeated_keys(r).has_value();
}

// Accepts exactly the signed 64-bit range: 9223372036854775807 passes and 9223372036854775808 does
// not. A number written as 1.0 is parsed as a double and fails.
bool is_integer(const boost::json::value& v) {
  return v.is_int64() ||
         (v.is_uint64() &&
          v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// Wider at the top than is_integer, since the whole unsigned 64-bit range passes.
bool is_non_negative_integer(const boost::json::value& v) {
  return (v.is_int64() && v.get_int64() >= 0) || v.is_uint64();
}

bool is_string(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string();
}

bool turn_matches(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* id = o->if_contains("conversation_id");
  const auto* turn = o->if_contains("turn");
  return id && id->is_string() && is_16_lower_hex(id->get_string()) && turn &&
         is_non_negative_integer(*turn) && is_string(*o, "text");
}

// A single unknown field name fails the whole context. An empty object passes, because there is no
// member to fail.
bool context_matches(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  return std::all_of(o->begin(), o->end(), [](const auto& member) {
    auto type = context_field_type(member.key());
    return type && context_value_rematches(*type, member.value());
  });
}

// An empty array must pass: request_body sends one on a first turn and whenever history is left
// out to save space.
bool history_matches(const boost::json::value& v) {
  const auto* a = v.if_array();
  if (!a || a->size() > kMaxHistory) return false;
  return std::all_of(a->begin(), a->end(), [](const boost::json::value& entry) {
    const auto* o = entry.if_object();
    if (!o) return false;
    const auto* role = o->if_contains("role");
    return role && role->is_string() &&
           (role->get_string() == "user" || role->get_string() == "assistant") &&
           is_string(*o, "content");
  });
}

bool picker_rows_match(const boost::json::value& v) {
  const auto* a = v.if_array();
  const auto& section = vocabulary().assistant_context_block;
  // At least one row is allowed, even where the vocabulary sets the limit to 0.
  if (!a || a->size() > std::max<std::size_t>(section.max_picker_rows, 1)) return false;
  return std::all_of(a->begin(), a->end(), [&](const boost::json::value& row) {
    const auto* o = row.if_object();
    // The equal count catches a missing or an extra field; the loop below then refuses unknown
    // names and values of the wrong type.
    if (!o || o->size() != section.picker_row_fields.size()) return false;
    return std::all_of(o->begin(), o->end(), [](const auto& member) {
      auto type = picker_row_field_type(member.key());
      return type && context_value_rematches(*type, member.value());
    });
  });
}

}  // namespace

std::string_view rescan_failure_word(RescanFailure failure) {
  switch (failure) {
    case RescanFailure::Unparsed:
      return "unparsed";
    case RescanFailure::Mismatch:
      return "mismatch";
    case RescanFailure::Scrubbed:
      return "scrubbed";
    case RescanFailure::OverCap:
      return "over_cap";
  }
  return "unparsed";
}

bool context_value_rematches(std::string_view declared_type, const boost::json::value& value) {
  const auto type = parse_declared_type(declared_type);
  // A type text that cannot be parsed refuses the value, so an unknown declaration never lets
  // anything through.
  if (!type) return false;
  switch (type->kind) {
    case Kind::Integer:
      return is_integer(value);
    case Kind::Boolean:
      return value.is_bool();
    case Kind::Enum:
      return value.is_string() && vocab_contains(type->vocabulary, value.get_string());
    case Kind::Version:
      return value.is_string() && is_version_string(value.get_string());
    case Kind::GpuName:
    case Kind::DisplayName:
      return value.is_string() && is_bounded_display_text(value.get_string());
    case Kind::VocabCountMap: {
      const auto* o = value.if_object();
      return o && std::all_of(o->begin(), o->end(), [&](const auto& member) {
               return vocab_contains(type->vocabulary, member.key()) && is_integer(member.value());
             });
    }
    case Kind::PickerRows:
      return picker_rows_match(value);
  }
  return false;
}

std::expected<void, RescanFailure> choke_point_rescan_assistant(std::string_view body,
                                                                std::uint64_t cap_bytes) {
  // Compared before parsing, so an over-long body costs no parse. A body of exactly cap_bytes
  // passes.
  if (body.size() > cap_bytes) return std::unexpected(RescanFailure::OverCap);
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object() || !has_unique_keys(body)) {
    return std::unexpected(RescanFailure::Unparsed);
  }
  const auto& object = parsed->get_object();
  // Sorted by name so that the reported failure does not depend on member order in the body: with
  // a bad "turn" and an unknown "extra", "extra" is reached first and the result is Unparsed. The
  // pointers refer into `parsed`, which must outlive them.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* m : members) {
    bool ok = false;
    if (m->key() == "context") {
      ok = context_matches(m->value());
    } else if (m->key() == "history") {
      ok = history_matches(m->value());
    } else if (m->key() == "turn") {
      ok = turn_matches(m->value());
    } else {
      return std::unexpected(RescanFailure::Unparsed);
    }
    if (!ok) return std::unexpected(RescanFailure::Mismatch);
  }
  // The message and history were scrubbed before serialising, so this second scrub should find
  // nothing in them. It also covers what was not scrubbed there, such as context values, and
  // compares the exact text that would be sent.
  const corvane_telemetry::redact::Redactor redactor;
  if (redactor.scrub_content(body) != body) return std::unexpected(RescanFailure::Scrubbed);
  return {};
}

}  // namespace corvane_node::advisory
