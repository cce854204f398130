#pragma once

// The tray icon through an application-indicator library loaded at run time
// (libayatana-appindicator3, else libappindicator3), so the program has no link-time
// dependency on either and runs without a tray where neither is installed. Main thread only.

#include <functional>
#include <string>

#include "common/result.hpp"
#include "platform/app_context.hpp"
#include "platform/shell.hpp"

namespace orbitfolio::platform {

// Builds the menu and the indicator; `on_choice` gets the id of the chosen item on the main
// thread. The indicator lives until the process ends. Errors: a menu item, the menu or the icon
// cannot be made (an icon of size 0 cannot). A missing library is no error: one diagnostic line
// and no tray.
Result<void> create_tray_icon(const TrayDescription& tray, const RgbaIcon& icon,
                              std::function<void(const std::string& item_id)> on_choice);

}  // namespace orbitfolio::platform
