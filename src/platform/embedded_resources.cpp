// The compiled-in page, window icon and tray images. Each program built from these sources compiles this file
// with its own definitions: the test variants leave a resource out to prove that start-up then
// fails with status 101.

#include <array>
#include <vector>

#include "platform/app_context.hpp"

namespace orbitfolio::platform {
namespace {

// Generated at build time: ui/index.html with the server host filled in, Brotli-compressed.
constexpr unsigned char kIndexHtmlBrotli[] = {
#include "platform/index_html_br.inc"
};

// Generated at build time from icons/32x32.rgba (written by tools/make_icons.py).
constexpr unsigned char kWindowIconRgba[] = {
#include "platform/window_icon_rgba.inc"
};

// Generated at build time from icons/128x128.png.
constexpr unsigned char kWindowIcon128Png[] = {
#include "platform/window_icon_128_png.inc"
};

// Generated at build time from icons/com.orbitfolio.CloudSync{,-syncing,-error}.svg.
constexpr unsigned char kTrayNormalSvg[] = {
#include "platform/tray_icon_normal_svg.inc"
};
constexpr unsigned char kTraySyncingSvg[] = {
#include "platform/tray_icon_syncing_svg.inc"
};
constexpr unsigned char kTrayErrorSvg[] = {
#include "platform/tray_icon_error_svg.inc"
};
// … and from their -symbolic variants.
constexpr unsigned char kTrayNormalSymbolicSvg[] = {
#include "platform/tray_icon_normal_symbolic_svg.inc"
};
constexpr unsigned char kTraySyncingSymbolicSvg[] = {
#include "platform/tray_icon_syncing_symbolic_svg.inc"
};
constexpr unsigned char kTrayErrorSymbolicSvg[] = {
#include "platform/tray_icon_error_symbolic_svg.inc"
};

}  // namespace

std::span<const PackedAsset> packed_page_assets() {
#ifdef ORBITFOLIO_TEST_WITHOUT_PAGE
  return {};
#else
  static constexpr std::array<PackedAsset, 1> kAssets{{{"/index.html", kIndexHtmlBrotli}}};
  return kAssets;
#endif
}

std::span<const unsigned char> window_icon_rgba() {
#ifdef ORBITFOLIO_TEST_WITHOUT_ICON
  return {};
#else
  return kWindowIconRgba;
#endif
}

std::vector<std::span<const unsigned char>> larger_window_icons_png() {
#ifdef ORBITFOLIO_TEST_WITHOUT_ICON
  return {};
#else
  return {kWindowIcon128Png};
#endif
}

TrayImages tray_images() {
  return {{kTrayNormalSvg, kTraySyncingSvg, kTrayErrorSvg},
          {kTrayNormalSymbolicSvg, kTraySyncingSymbolicSvg, kTrayErrorSymbolicSvg}};
}

}  // namespace orbitfolio::platform
