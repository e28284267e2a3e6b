/*
 * Turns a double into its shortest round-trip decimal text by taking digits and exponent from
 * std::to_chars and laying them out again. format_double wraps append_double and supplies the text
 * for non-finite input.
 */
#include "platform/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace platform::json {

bool append_double(std::string& out, double x, ExponentSign sign) {
  if (!std::isfinite(x)) return false;
  // signbit also catches negative zero, which a comparison with 0 would miss, so -0.0 becomes
  // "-0.0".
  if (std::signbit(x)) out.push_back('-');
  x = std::fabs(x);
  if (x == 0.0) {
    out += "0.0";
    return true;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc{}) return false;  // cannot happen for a finite double and this buffer
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  // kk: position of the decimal point counted from the first digit.
  const int kk = exp10 + 1;
  // Whole numbers: 1500 arrives as 1.5e+03, so digits "15", len 2 and kk 4 give two zeros and
  // "1500.0". With 123.25, kk is 3 and len 5, so the next branch splits the digits into "123" and
  // "25".
  if (kk >= len && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has exp10 -5 and kk -4: four zeros, then the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    if (exp10 < 0) {
      out.push_back('-');
    } else if (sign == ExponentSign::plus) {
      out.push_back('+');
    }
    out += std::to_string(std::abs(exp10));
  }
  return true;
}

std::string format_double(double x, ExponentSign sign) {
  std::string out;
  if (!append_double(out, x, sign)) return "null";
  return out;
}

}  // namespace platform::json
