#pragma once

#include <string_view>

namespace orbitfolio {

// Writes one diagnostic line to standard error with a single write, so lines from concurrent
// runs and commands never interleave. Appends the line feed. On a terminal, control characters
// in the line are shown escaped (common/terminal_text.hpp). Any thread.
void write_diagnostic(std::string_view line);
// The line as it is, and where `error` names a common system error (a full disk, a missing
// permission …) a second line "Hinweis: {what happened and what to do}" in German.
void write_diagnostic(std::string_view line, std::string_view error);

}  // namespace orbitfolio
