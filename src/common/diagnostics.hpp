#pragma once

#include <string_view>

namespace orbitfolio {

// Writes one diagnostic line to standard error with a single write, so lines from concurrent
// runs and commands never interleave. Appends the line feed. On a terminal, control characters
// in the line are shown escaped (common/terminal_text.hpp). Any thread.
void write_diagnostic(std::string_view line);

}  // namespace orbitfolio
