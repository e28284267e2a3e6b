/*
 * Turns nodes of a parsed JSON tree into typed values, or into an error naming what was found and
 * what was expected. Each scalar reader checks the kind first and uses describe for the mismatch;
 * the integer readers also use it to split a number into a sign tag and a value. record_from and
 * sequence_from walk containers and leave the members to a callback, and the first failure ends
 * the walk.
 */
#include "platform/json/value_reader.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <limits>
#include <vector>

#include "platform/json/texts.hpp"

namespace platform::json {

Unexpected describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Unexpected::null();
    case boost::json::kind::bool_:
      return Unexpected::boolean(v.get_bool());
    case boost::json::kind::int64:
      // A non-negative int64 gets the unsigned tag, so 5 looks the same however the tree stores
      // it. Only negative numbers carry signed_int, which unsigned_from and signed_from rely on.
      if (v.get_int64() >= 0)
        return Unexpected::unsigned_int(static_cast<std::uint64_t>(v.get_int64()));
      return Unexpected::signed_int(v.get_int64());
    case boost::json::kind::uint64:
      return Unexpected::unsigned_int(v.get_uint64());
    case boost::json::kind::double_:
      return Unexpected::floating(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Unexpected::string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      return Unexpected::sequence();
    case boost::json::kind::object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

Result<std::string> string_from(const boost::json::value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(describe(v), texts::kExpectedString));
  return std::string(v.get_string());
}

Result<bool> bool_from(const boost::json::value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(describe(v), texts::kExpectedBoolean));
  return v.get_bool();
}

Result<std::uint64_t> unsigned_from(const boost::json::value& v, std::uint64_t max,
                                    std::string_view expected) {
  if (!v.is_int64() && !v.is_uint64()) return std::unexpected(invalid_type(describe(v), expected));
  const Unexpected found = describe(v);
  // The tag is tested before u is read. A negative number is therefore an invalid value, not an
  // invalid type; with max 255, 255 passes and 256 fails.
  if (found.tag == Unexpected::Tag::signed_int || found.u > max)
    return std::unexpected(invalid_value(found, expected));
  return found.u;
}

Result<std::int64_t> signed_from(const boost::json::value& v, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (!v.is_int64() && !v.is_uint64()) return std::unexpected(invalid_type(describe(v), expected));
  const Unexpected found = describe(v);
  // Only negative numbers take this branch, so the test against max matters just when max is
  // negative too: with max -5, -3 is refused.
  if (found.tag == Unexpected::Tag::signed_int) {
    if (found.i < min || found.i > max) return std::unexpected(invalid_value(found, expected));
    return found.i;
  }
  // A negative max is caught before the cast, which would turn -1 into 18446744073709551615 and
  // let every value through.
  if (max < 0 || found.u > static_cast<std::uint64_t>(max))
    return std::unexpected(invalid_value(found, expected));
  return static_cast<std::int64_t>(found.u);
}

Result<double> double_from(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::unexpected(invalid_type(describe(v), texts::kExpectedF64));
}

Result<std::size_t> variant_from(const boost::json::value& v,
                                 std::span<const std::string_view> names) {
  auto match = [&](std::string_view s) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return std::unexpected(unknown_variant(s, names));
  };
  if (v.is_string()) return match(v.get_string());
  if (v.is_object()) {
    const auto& obj = v.get_object();
    if (obj.size() != 1)
      return std::unexpected(invalid_value(Unexpected::map(), texts::kExpectedSingleKeyMap));
    const auto& member = *obj.begin();
    auto index = match(member.key());
    // The name is judged before its content, so an unknown name holding 1 is reported as an
    // unknown variant, not as a type error.
    if (!index) return index;
    if (!member.value().is_null())
      return std::unexpected(invalid_type(describe(member.value()), texts::kExpectedUnitVariant));
    return index;
  }
  return std::unexpected(invalid_type(describe(v), texts::kExpectedStringOrMap));
}

// In both forms read_field gets the field's index in shape.fields, and the returned set marks the
// indices read, which tells the caller which optional fields were absent. Fields already handed
// over are not undone when a later one fails.
Result<FieldSet> record_from(
    const boost::json::value& v, const RecordShape& shape,
    FunctionRef<Result<void>(std::size_t, const boost::json::value&)> read_field) {
  FieldSet seen;
  const std::size_t n = shape.fields.size();
  if (v.is_array()) {
    const auto& arr = v.get_array();
    // Without min_array_elements all n are required. With n 4 and a minimum of 2, three elements
    // return with bit 3 clear, while one element fails with length 1.
    const std::size_t min = shape.min_array_elements.value_or(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= arr.size()) {
        if (i < min) return std::unexpected(invalid_length(i, shape.short_array_text));
        return seen;
      }
      if (auto r = read_field(i, arr[i]); !r) return std::unexpected(r.error());
      seen.set(i);
    }
    // Checked after the first n elements are read, so a bad element among them is reported ahead
    // of the excess length.
    if (arr.size() > n)
      return std::unexpected(invalid_length(arr.size(), texts::kExpectedFewerElements));
    return seen;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(describe(v), shape.type_text));
  const auto& obj = v.get_object();
  // Pointers are sorted instead of the members, as the tree is const. The order decides which of
  // several errors is returned.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* kv : members) {
    const std::string_view key = kv->key();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < n; ++i)
      if (shape.fields[i] == key) index = i;
    if (!index) {
      if (shape.deny_unknown_fields) return std::unexpected(unknown_field(key, shape.fields));
      continue;
    }
    if (auto r = read_field(*index, kv->value()); !r) return std::unexpected(r.error());
    seen.set(*index);
  }
  // Runs last, so a bad member is reported before a missing one, and the first missing field in
  // declared order is named. Bit i of optional_fields excuses field i: 0b100 lets field 2 be
  // absent.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen.test(i) && !((shape.optional_fields >> i) & 1U))
      return std::unexpected(missing_field(shape.fields[i]));
  return seen;
}

Result<void> sequence_from(const boost::json::value& v,
                           FunctionRef<Result<void>(const boost::json::value&)> read_element) {
  if (!v.is_array()) return std::unexpected(invalid_type(describe(v), texts::kExpectedSequence));
  // An empty array succeeds without a call.
  for (const auto& e : v.get_array())
    if (auto r = read_element(e); !r) return r;
  return {};
}

}  // namespace platform::json
