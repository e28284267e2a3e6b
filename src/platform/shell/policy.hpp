#pragma once
// What the shell decides without a window: the content security policy sent with each page, the
// inline scripts of a page and their hash sources, and which URLs the page's opener may open.
// Kept apart from the GTK code so it is tested without a display.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// The text of each inline <script> element of an HTML page (no src attribute), in document order.
std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-<standard base64 of SHA-256(text)>'", the hash-source form of a policy.
std::string script_hash_source(std::string_view script_text);

// `base` extended for one served page: the hash sources join "script-src" and the style nonce
// (when the page carries one) joins "style-src"; a directive that is missing starts from the
// sources of "default-src". Directive order of `base` is kept; new directives come last.
std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::optional<std::string_view> style_nonce);

// True when `url` matches one of `patterns`, where "*" stands for any run of characters and
// everything else must match byte for byte ("https://hub.example/*").
bool url_in_scope(std::string_view url, std::span<const std::string> patterns);

// The schemes the link script hands to the opener instead of navigating.
bool is_link_scheme(std::string_view url);

// A fresh nonce for one serving: 16 random bytes in standard base64.
std::string fresh_nonce();

// `html` with every occurrence of `placeholder` replaced by `nonce`; nullopt when it has none.
std::optional<std::string> fill_nonce(std::string_view html, std::string_view placeholder,
                                      std::string_view nonce);

}  // namespace platform::shell
