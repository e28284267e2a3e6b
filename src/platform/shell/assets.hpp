#pragma once
// The page files a shell serves from memory. The table is generated at build time from a folder of
// page files (cmake: platform_shell_embed), which also works out the hash source of every inline
// script, so the content security policy always matches the bytes that are served.

#include <span>
#include <string_view>

namespace platform::shell {

struct Asset {
  std::string_view path;  // request path, "/index.html"
  std::string_view mime;  // "text/html"
  std::string_view bytes;
  // One "'sha256-<base64>'" source per inline script of an HTML asset, in document order.
  std::span<const std::string_view> script_hashes;
};

}  // namespace platform::shell
