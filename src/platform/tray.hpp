#pragma once

// The tray icon through an application-indicator library loaded at run time
// (libayatana-appindicator3, else libappindicator3), so the program has no link-time
// dependency on either and runs without a tray where neither is installed. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "main/desktop_status.hpp"
#include "platform/app_context.hpp"
#include "platform/shell.hpp"

namespace orbitfolio::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Switches the image and sets the title and the accessible description to `title`. The
  // error look also asks the host for attention.
  virtual void set_status(TrayLook look, const std::string& title) = 0;
};

// Builds the menu and the indicator, showing the normal image with the description's tooltip
// as title; `on_choice` gets the id of the chosen item on the main thread. The indicator lives
// until the process ends. Errors: a menu item, the menu or an image cannot be made. A missing
// library is no error: one diagnostic line and no tray (nullptr).
Result<std::unique_ptr<TrayIcon>> create_tray_icon(const TrayDescription& tray, const TrayImages& images,
                                                   std::function<void(const std::string& item_id)> on_choice);

}  // namespace orbitfolio::platform
