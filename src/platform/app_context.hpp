#pragma once

// The static description from which the shell builds the program: names, the one window, its
// icon and the page. Everything here is compiled in; nothing is read from a file at run time.

#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/page_assets.hpp"

namespace orbitfolio::platform {

// The reverse-domain application identifier: program name, .desktop file and icon name.
inline constexpr const char* kApplicationId = "com.orbitfolio.CloudSync";

struct AppMetadata {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string description;
  std::string identifier;  // reverse-domain; also the program name that desktops match on
};

// The tray's three looks as SVG documents; `normal` is the application icon itself.
struct TrayLooks {
  std::span<const unsigned char> normal;
  std::span<const unsigned char> syncing;
  std::span<const unsigned char> error;
};

// The looks in colour, and in one colour for panels that ask for symbolic icons.
struct TrayImages {
  TrayLooks colour;
  TrayLooks symbolic;
};

struct WindowDescription {
  std::string label;
  std::string title;
  std::string start_page;  // a path in the asset store
  int width = 0;           // inner size in logical pixels
  int height = 0;
  bool visible = false;
  bool resizable = true;
  bool decorated = true;
  // The web view and its web engine processes exist only while they may be seen: made when
  // the window is shown, released once it has been hidden this long.
  int release_page_after_seconds = 60;
};

// A square RGBA image, 8 bits per channel, rows top to bottom without padding.
struct RgbaIcon {
  int size = 0;
  std::span<const unsigned char> pixels;
};

struct AppContext {
  AppMetadata metadata;
  WindowDescription window;
  RgbaIcon icon;                                             // size 0 when the program has none
  std::vector<std::span<const unsigned char>> larger_icons;  // the same design as PNG (128 px)
  TrayImages tray;
  AssetStore assets;
  // Only the automation build may set this; it lets WebKitWebDriver drive the window.
  bool automation = false;
};

// The compiled-in context. Errors: the page "/index.html" is missing from the asset store; the
// compiled-in icon has the wrong length.
Result<AppContext> build_app_context();

// The compiled-in resources; their definitions differ between the program and its test
// variants (see embedded_resources.cpp).
std::span<const PackedAsset> packed_page_assets();
std::span<const unsigned char> window_icon_rgba();
TrayImages tray_images();
std::vector<std::span<const unsigned char>> larger_window_icons_png();
inline constexpr int kWindowIconSize = 32;

}  // namespace orbitfolio::platform
