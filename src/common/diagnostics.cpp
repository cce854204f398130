#include "common/diagnostics.hpp"

#include "common/os_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/terminal_text.hpp"

namespace orbitfolio {

void write_diagnostic(std::string_view line) {
  // Lines quote names and answers of the service; a terminal must not obey what they carry.
  std::string text = for_terminal(STDERR_FILENO, line);
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<size_t>(n);
  }
}

void write_diagnostic(std::string_view line, std::string_view error) {
  write_diagnostic(line);
  if (const auto hint = explanation_of(error)) write_diagnostic("Hinweis: " + *hint);
}

}  // namespace orbitfolio
