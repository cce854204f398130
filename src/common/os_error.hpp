#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orbitfolio {

// The system's description of an errno value in the form "{} (os error {})", the form in
// which every file-system failure reaches the page and the diagnostics.
std::string os_error_message(int errno_value);
std::string os_error_message(const std::error_code& code);

// A German sentence for the user where the message names a common system error ("{} (os
// error N)" for ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, ENAMETOOLONG, EMFILE, or SQLite's
// "database or disk is full"): what happened and what to do. Empty for other messages.
std::optional<std::string> explanation_of(std::string_view message);

}  // namespace orbitfolio
