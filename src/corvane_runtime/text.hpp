// Small text helpers for paths and library messages.
#pragma once

#include <string>
#include <string_view>

namespace corvane_runtime::text {

bool is_utf8(std::string_view bytes);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane_runtime::text
