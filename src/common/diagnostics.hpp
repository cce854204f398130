#pragma once

#include <string_view>

namespace orbitfolio {

// Writes one diagnostic line to standard error with a single write, so lines from concurrent
// runs and commands never interleave. Appends the line feed. Any thread.
void write_diagnostic(std::string_view line);

}  // namespace orbitfolio
