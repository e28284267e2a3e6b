#pragma once
// Strict reading of records from an already parsed JSON tree. A tree holds each member name
// once, so there is no duplicate check; members are taken in the bytewise order of their names,
// and errors carry no position.

#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/text_reader.hpp"

namespace platform::json {

// The value as named in type errors. String views point into `v`.
Unexpected describe(const boost::json::value& v);

Result<std::string> string_from(const boost::json::value& v);  // "a string"
Result<bool> bool_from(const boost::json::value& v);           // "a boolean"
// Integers only (a double, even 3.0, is a type error); out of range is a value error.
Result<std::uint64_t> unsigned_from(const boost::json::value& v, std::uint64_t max,
                                    std::string_view expected);
Result<std::int64_t> signed_from(const boost::json::value& v, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<double> double_from(const boost::json::value& v);  // any number; "f64"
// A string naming one of `names`, or an object with exactly that one member holding null.
Result<std::size_t> variant_from(const boost::json::value& v,
                                 std::span<const std::string_view> names);

// A record in object form (all members of `fields`, in name order; unknown ones refused when
// `shape.deny_unknown_fields`, else ignored) or array form (field order; a longer array fails
// with "invalid length N, expected fewer elements in array").
Result<FieldSet> record_from(
    const boost::json::value& v, const RecordShape& shape,
    FunctionRef<Result<void>(std::size_t, const boost::json::value&)> read_field);

// An array, each element handed to `read_element` in order. Else: expected "a sequence".
Result<void> sequence_from(const boost::json::value& v,
                           FunctionRef<Result<void>(const boost::json::value&)> read_element);

}  // namespace platform::json
