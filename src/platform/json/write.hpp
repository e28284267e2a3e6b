#pragma once
// JSON writers: compact or indented, members in their insertion order or sorted by name,
// doubles in shortest round-trip form.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/number.hpp"

namespace platform::json {

enum class KeyOrder {
  declared,  // insertion order of the object (a record's declared member order)
  sorted,    // bytewise order of the member names, at every level
};

enum class FloatPolicy {
  write,  // finite doubles written; NaN and infinities refused ("non_finite")
  write_non_finite_as_null,
  refuse,  // any double refused ("float_refused"), whole-valued ones included
};

struct WriteOptions {
  KeyOrder order = KeyOrder::declared;
  FloatPolicy floats = FloatPolicy::write;
  ExponentSign exponent = ExponentSign::bare;
  int indent = 0;  // 0: compact; n: pretty, n spaces per level, ": " after names
};

// Appends the text as a JSON string: quotes, backslash and the control characters below 0x20
// escaped (\b \t \n \f \r, else \u00xx); everything else, "/" and non-ASCII included, as is.
void append_string(std::string& out, std::string_view text);

// Appends `v` to `out`. On failure the bytes written before the fault stay in `out`.
Result<void> write(const boost::json::value& v, std::string& out, const WriteOptions& options = {});

// Convenience: the whole text, or the error.
Result<std::string> to_text(const boost::json::value& v, const WriteOptions& options = {});

}  // namespace platform::json
