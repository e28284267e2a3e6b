/*
 * Works out, from text alone, the security policy for a served page and which URLs match a scope
 * or a link scheme. A page passes through as string views: its inline scripts are cut out, each
 * can be hashed into a policy source, and those sources and a style nonce are merged into a base
 * policy. That merge parses the base into an ordered list of directives, extends them in place and
 * joins them again. The functions share no state, so they can be called in any order.
 */
#include "platform/shell/policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/codec/base64.hpp"
#include "platform/codec/random.hpp"
#include "platform/crypto/digest.hpp"

namespace platform::shell {
namespace {

using platform::codec::Base64Form;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive search for an ASCII needle.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(hay[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether the opening tag text (between "<script" and ">") names a src attribute.
bool has_src_attribute(std::string_view tag) {
  // Looks at each hit, since "src" may also sit inside another name. In ` data-src="a" src="b"`
  // the first hit follows '-' and is passed over, and the second follows a space and counts;
  // "srcset=" fails because 's' comes where '=' is needed.
  for (std::size_t at = find_ci(tag, "src", 0); at != std::string_view::npos;
       at = find_ci(tag, "src", at + 1)) {
    const bool starts = at == 0 || is_space(tag[at - 1]);
    std::size_t after = at + 3;
    while (after < tag.size() && is_space(tag[after])) ++after;
    if (starts && after < tag.size() && tag[after] == '=') return true;
  }
  return false;
}

struct Directive {
  std::string name;
  std::string sources;  // as written, may be empty
};

// Empty parts are dropped, so "script-src 'none' ;;" gives one directive. A part without a space
// becomes a name with empty sources.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    // With no semicolon left, `semi` is npos and substr takes the whole remainder; the next line
    // then empties `policy`, which ends the loop.
    auto part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    std::size_t name_end = 0;
    while (name_end < part.size() && !is_space(part[name_end])) ++name_end;
    out.push_back({std::string(part.substr(0, name_end)), std::string(trim(part.substr(name_end)))});
  }
  return out;
}

// The returned reference points into `all` and is good only until the next directive is appended.
// A specific directive replaces default-src in a browser rather than adding to it, so a new one
// must copy the default sources to keep what the page was already allowed.
Directive& directive(std::vector<Directive>& all, std::string_view name) {
  for (auto& d : all) {
    if (d.name == name) return d;
  }
  std::string from_default;
  for (const auto& d : all) {
    if (d.name == "default-src") from_default = d.sources;
  }
  all.push_back({std::string(name), from_default});
  return all.back();
}

void add_source(Directive& d, std::string_view source) {
  if (!d.sources.empty()) d.sources += ' ';
  d.sources += source;
}

// On a mismatch only the latest star is retried, taking one more character each time. For "a-b-c"
// and "a*c", the star first takes nothing, then grows over "-b-" until 'c' fits and both strings
// end together.
bool glob_match(std::string_view text, std::string_view pattern) {
  // Iterative match with one backtrack point per star.
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// The views point into `html`, which must outlive them. The text is returned untrimmed, because a
// browser hashes every byte between the tags.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto open = find_ci(html, "<script", at);
    if (open == std::string_view::npos) break;
    const auto after_name = open + 7;
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>') {
      at = after_name;  // <scripts>, <script-x>: not a script element
      continue;
    }
    const auto tag_end = html.find('>', after_name);
    if (tag_end == std::string_view::npos) break;
    // The closing tag is sought for scripts with a src too, so that markup inside their bodies is
    // not taken for a new element. An element that never closes ends the search.
    const auto close = find_ci(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(html.substr(after_name, tag_end - after_name))) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    at = close + 8;
  }
  return out;
}

std::string script_hash_source(std::string_view script_text) {
  const auto digest = platform::crypto::sha256(script_text);
  return "'sha256-" + platform::codec::base64_encode(digest, Base64Form::Standard) + "'";
}

std::string page_policy(std::string_view base, std::span<const std::string_view> script_hashes,
                        std::optional<std::string_view> style_nonce) {
  auto all = split_policy(base);
  if (!script_hashes.empty()) {
    // `scripts` is last used before the style-src lookup below, which may append to `all` and move
    // its elements.
    auto& scripts = directive(all, "script-src");
    for (auto h : script_hashes) add_source(scripts, h);
  }
  // Without a nonce no style-src is created, so styles stay under default-src.
  if (style_nonce) add_source(directive(all, "style-src"), "'nonce-" + std::string(*style_nonce) + "'");
  std::string out;
  for (const auto& d : all) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.sources.empty()) out += ' ' + d.sources;
  }
  return out;
}

bool url_in_scope(std::string_view url, std::span<const std::string> patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(url, p); });
}

bool is_link_scheme(std::string_view url) {
  // The colon is part of each entry, so "telnet:" does not pass as "tel:".
  static constexpr std::array<std::string_view, 4> kSchemes = {"http:", "https:", "mailto:",
                                                               "tel:"};
  return std::any_of(kSchemes.begin(), kSchemes.end(),
                     [&](std::string_view s) { return url.starts_with(s); });
}

std::string fresh_nonce() {
  const auto bytes = platform::codec::random_array<16>();
  return platform::codec::base64_encode(bytes, Base64Form::Standard);
}

std::optional<std::string> fill_nonce(std::string_view html, std::string_view placeholder,
                                      std::string_view nonce) {
  // An empty placeholder is refused because it would match at every position without moving `at`
  // forward, and the loop below would not end.
  if (placeholder.empty() || html.find(placeholder) == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(html.size() + nonce.size());
  std::size_t at = 0;
  for (auto hit = html.find(placeholder); hit != std::string_view::npos;
       hit = html.find(placeholder, at)) {
    out.append(html.substr(at, hit - at));
    out.append(nonce);
    // The search goes on in `html`, not in `out`, so a nonce that contains the placeholder is not
    // expanded again.
    at = hit + placeholder.size();
  }
  out.append(html.substr(at));
  return out;
}

}  // namespace platform::shell
