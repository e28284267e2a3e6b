#pragma once
// Shortest round-trip formatting of doubles.

#include <string>

namespace platform::json {

enum class ExponentSign {
  bare,  // 1e16, 2.5e-7 (the serde_json / ryu layout)
  plus,  // 1e+16, 2.5e-7
};

// Writes a finite double with the shortest digits that read back as the same value: plain
// notation with at least one fractional digit when 1e-5 <= |x| < 1e16 (1.0, 0.00001, 123.25),
// exponent notation otherwise. Returns false and appends nothing when x is NaN or infinite.
bool append_double(std::string& out, double x, ExponentSign sign = ExponentSign::bare);

// The same as text; "null" for NaN and the infinities.
std::string format_double(double x, ExponentSign sign = ExponentSign::bare);

}  // namespace platform::json
