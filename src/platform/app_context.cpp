#include "platform/app_context.hpp"

#include <utility>

#include "common/build_config.hpp"

namespace orbitfolio::platform {

Result<AppContext> build_app_context() {
  // Made before the aggregate, not inside it: there, g++ 12 at -O3 reports a string of the window
  // description as possibly uninitialised on the aggregate's clean-up path (a false positive that
  // the Release build of scripts/run.sh showed to every new user).
  auto tray = tray_images();
  AssetStore assets(packed_page_assets());
  AppContext context{
      .metadata = {.product_name = kProductName,
                   .version = kVersion,
                   .package_name = "orbitfolio-cloud-sync",
                   .description = "Orbitfolio Cloud Desktop-Sync-Client",
                   .identifier = kApplicationId},
      .window = {.label = "main",
                 .title = kProductName,
                 .start_page = "index.html",
                 .width = 600,
                 .height = 540,
                 .visible = false,
                 .resizable = true,
                 .decorated = true},
      .icon = {},
      .larger_icons = {},
      .tray = std::move(tray),
      .assets = assets,
  };
  // Every request falls back to the page, so without it the window could show nothing at all.
  if (context.assets.find("/index.html") == nullptr) {
    return Error{"the page asset /index.html is missing"};
  }
  const auto icon = window_icon_rgba();
  if (!icon.empty()) {
    constexpr size_t kExpected = size_t{kWindowIconSize} * kWindowIconSize * 4;
    if (icon.size() != kExpected) {
      return Error{"the window icon has " + std::to_string(icon.size()) + " bytes, not " +
                   std::to_string(kExpected)};
    }
    context.icon = RgbaIcon{kWindowIconSize, icon};
    context.larger_icons = larger_window_icons_png();
  }
  return context;
}

}  // namespace orbitfolio::platform
