#pragma once

// A directory for files the desktop itself must read (the tray icon) and for WebKit's compiled
// content blocker: $XDG_RUNTIME_DIR/orbitfolio-cloud-sync, mode 0700. Any thread.

#include <string>

#include "common/result.hpp"

namespace orbitfolio::platform {

// Creates the directory when missing. Errors: "{path}: {reason}".
Result<std::string> private_runtime_dir();

}  // namespace orbitfolio::platform
