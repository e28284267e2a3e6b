#include <array>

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

}  // namespace

std::expected<platform::shell::Config, updater::VersionError> shell_context() {
  if (auto v = updater::parse_version(texts::kVersion); !v) return std::unexpected(v.error());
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
