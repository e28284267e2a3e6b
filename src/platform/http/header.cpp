/*
 * Compares header names without regard to ASCII case, and builds on that comparison both the check
 * for secret-bearing names and the lookup in a header list.
 */
#include "platform/http/header.hpp"

#include <cstddef>
#include <initializer_list>

namespace platform::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Done by hand so the locale plays no part: 'A' (65) becomes 'a' (97), and bytes outside A-Z
    // stay as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_sensitive_header_name(std::string_view name) {
  for (std::string_view s : {"authorization", "proxy-authorization", "cookie", "set-cookie",
                             "x-cvp-session", "x-api-key", "api-key"}) {
    if (iequals(name, s)) return true;
  }
  return false;
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    // The view points into the caller's vector and lasts only as long as that header is unchanged.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace platform::http
