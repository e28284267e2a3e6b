// Header fields as the client and the server both keep them: a name, a value and whether the
// value is a secret. Names compare case-insensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// ASCII letters compared without case, as header names (and a few header values) compare.
bool iequals(std::string_view a, std::string_view b);

// Header names whose values are secrets wherever they appear (case-insensitive):
// authorization, proxy-authorization, cookie, set-cookie, x-cvp-session, x-api-key, api-key.
bool is_sensitive_header_name(std::string_view name);

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown; dropped when a redirect leaves the origin

  bool is_sensitive() const { return sensitive || is_sensitive_header_name(name); }
};

// Case-insensitive lookup of the first header with this name.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

}  // namespace platform::http
