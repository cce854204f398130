#pragma once

// Texts that come from the service or the folder (names, error bodies) may carry terminal
// control sequences: an OSC sequence retitles the terminal, ESC[2J clears it. Shown on a
// terminal they are escaped; written to a file or a pipe they stay as they are, so scripts
// get the bytes the service sent.

#include <string>
#include <string_view>

namespace orbitfolio {

// The text with every C0 control character but the tab (which moves the cursor, but cannot
// command the terminal), DEL, every C1 control character (U+0080..U+009F) and every byte
// outside well-formed UTF-8 written as \xNN (upper-case hex). The line feed is escaped too:
// a name holding one could print whole lines that look like the program's own. Everything
// else is copied unchanged. Callers escape each output line, not the line breaks between.
std::string escape_control_characters(std::string_view text);

// escape_control_characters when `fd` is a terminal, else the text unchanged.
std::string for_terminal(int fd, std::string_view text);

}  // namespace orbitfolio
