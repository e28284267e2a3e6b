#pragma once
// Debug quoting of a text for error messages: "a\"b\n" style, as Rust's {:?} shows a str.

#include <string>
#include <string_view>

namespace platform::json {

// The text between double quotes; backslash, double quote, NUL, tab, carriage return and line
// feed escaped as \\, \", \0, \t, \r, \n; other unprintable characters as \u{hex} in lowercase.
// A byte that is not part of valid UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

}  // namespace platform::json
