#pragma once

#include <string>
#include <system_error>

namespace orbitfolio {

// The system's description of an errno value in the form "{} (os error {})", the form in
// which every file-system failure reaches the page and the diagnostics.
std::string os_error_message(int errno_value);
std::string os_error_message(const std::error_code& code);

}  // namespace orbitfolio
