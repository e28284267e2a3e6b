/*
 * Parses version text into three numbers, a pre-release and a build part, and orders two parsed
 * versions. Both steps share numeric: parse_version rejects malformed numbers with it, and
 * compare_versions tells number identifiers from words. Build text is kept but has no part in the
 * order.
 */
#include "corvane_desktop/updater/version.hpp"

#include <fmt/core.h>

#include <charconv>

#include "corvane_desktop/updater/texts.hpp"

namespace corvane_desktop::updater {

namespace {

// Accepts plain digits that fit 64 bits, without leading zeros: "0" passes, while "", "01" and
// "1a" fail. `out` may have been written even when the result is false.
bool numeric(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::expected<SemanticVersion, VersionError> parse_version(std::string_view text) {
  SemanticVersion v;
  auto rest = text;
  // The build part comes off first because it may contain dashes: in 1.0.0+a-b the dash must not
  // start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty())
      return std::unexpected(VersionError::make<VersionError::Kind::EmptyBuild>(text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty())
      return std::unexpected(VersionError::make<VersionError::Kind::EmptyPreRelease>(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected(VersionError::make<VersionError::Kind::NotSemantic>(text));
    if (!numeric(rest.substr(0, dot), *parts[i])) {
      return std::unexpected(VersionError::make<VersionError::Kind::NotSemantic>(text));
    }
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  const std::uint64_t left[] = {a.major, a.minor, a.patch};
  const std::uint64_t right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  // A pre-release comes before its release; identifiers compare one by one, numbers as numbers
  // and below words, and a shorter list that is a prefix of the other comes first.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() && !y.empty()) {
    const auto xe = x.find('.'), ye = y.find('.');
    const auto xi = x.substr(0, xe), yi = y.substr(0, ye);
    std::uint64_t xn = 0, yn = 0;
    const bool xnum = numeric(xi, xn), ynum = numeric(yi, yn);
    // As numbers, beta.2 comes before beta.11; compared as text, "11" would come first.
    if (xnum && ynum && xn != yn) return xn < yn ? -1 : 1;
    if (xnum != ynum) return xnum ? -1 : 1;
    if (!xnum && xi != yi) return xi < yi ? -1 : 1;
    x = xe == std::string_view::npos ? std::string_view{} : x.substr(xe + 1);
    y = ye == std::string_view::npos ? std::string_view{} : y.substr(ye + 1);
    if (x.empty() != y.empty()) return x.empty() ? -1 : 1;
  }
  return 0;
}

}  // namespace corvane_desktop::updater
