#include <array>
#include <charconv>

#include "corvane_desktop/app.hpp"
#include "corvane_desktop/common/build_settings.hpp"
#include "corvane_desktop/texts.hpp"

namespace corvane_desktop_page {
std::span<const platform::shell::Asset> assets();
}

namespace corvane_desktop::app {

using namespace corvane_desktop::common;

namespace {

constexpr int kIconSize = 32;

// The default window icon: a disc in the page's accent colour on transparent ground.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int dx = 2 * x + 1 - kIconSize, dy = 2 * y + 1 - kIconSize;
      const int d2 = dx * dx + dy * dy;
      auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (d2 <= 30 * 30) {
        const bool ring = d2 >= 22 * 22;
        p[0] = ring ? 0x5a : 0x10;
        p[1] = ring ? 0xa2 : 0x14;
        p[2] = ring ? 0xff : 0x1c;
        p[3] = 0xff;
      }
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

bool numeric(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::expected<SemanticVersion, VersionError> parse_version(std::string_view text) {
  SemanticVersion v;
  auto rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty())
      return std::unexpected(VersionError::of(VersionError::Kind::EmptyBuild, text));
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty())
      return std::unexpected(VersionError::of(VersionError::Kind::EmptyPreRelease, text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected(VersionError::of(VersionError::Kind::NotSemantic, text));
    if (!numeric(rest.substr(0, dot), *parts[i])) {
      return std::unexpected(VersionError::of(VersionError::Kind::NotSemantic, text));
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
    if (xnum && ynum && xn != yn) return xn < yn ? -1 : 1;
    if (xnum != ynum) return xnum ? -1 : 1;
    if (!xnum && xi != yi) return xi < yi ? -1 : 1;
    x = xe == std::string_view::npos ? std::string_view{} : x.substr(xe + 1);
    y = ye == std::string_view::npos ? std::string_view{} : y.substr(ye + 1);
    if (x.empty() != y.empty()) return x.empty() ? -1 : 1;
  }
  return 0;
}

std::string updater_endpoint() {
  return std::string(build::default_hub_base()) + std::string(texts::kUpdaterEndpointPath);
}

std::expected<platform::shell::Config, VersionError> shell_context() {
  if (auto v = parse_version(texts::kVersion); !v) return std::unexpected(v.error());
  platform::shell::Config c;
  c.application_id = std::string(build::application_id());
  c.product_name = std::string(texts::kProductName);
  c.version = std::string(texts::kVersion);
  c.scheme = std::string(texts::kScheme);
  c.csp = std::string(texts::kCsp);
  c.style_nonce_placeholder = std::string(texts::kStyleNoncePlaceholder);
  c.windows.push_back({.label = std::string(texts::kWindowLabel),
                       .title = std::string(texts::kWindowTitle),
                       .width = texts::kWindowWidth,
                       .height = texts::kWindowHeight,
                       .resizable = true,
                       .page = std::string(texts::kPage)});
  c.assets = corvane_desktop_page::assets();
  // The page may close its window and ask the opener for pages of the hub; it has no updater
  // operation and none of another window.
  c.allowed_operations = {"window.close", "opener.open_url"};
  c.open_url_scope = {std::string(build::default_hub_base()) + "/*"};
  c.icon_rgba = kIcon;
  c.icon_size = kIconSize;
  return c;
}

}  // namespace corvane_desktop::app
