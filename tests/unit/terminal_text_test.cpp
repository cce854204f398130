/*
 * Checks that control characters are shown as \xNN text, and that this happens only when the
 * output is a terminal. The first test feeds strings to the escaping itself; the second passes
 * real descriptors, a pipe and a pseudo-terminal, to for_terminal.
 */
#include "common/terminal_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace orbitfolio {
namespace {

TEST(TerminalText, ControlCharactersAreShownEscaped) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text and umlauts", "Bericht \xc3\xbc.txt", "Bericht \xc3\xbc.txt"},
      {"tab stays", "a\tb", "a\tb"},
      {"a line feed cannot forge an output line", "x.txt\nSync fertig: 0 Fehler",
       "x.txt\\x0ASync fertig: 0 Fehler"},
      {"clear screen", "\x1b[2Jx", "\\x1B[2Jx"},
      {"window title (OSC ... BEL)", "\x1b]0;pwned\x07", "\\x1B]0;pwned\\x07"},
      {"carriage return hides text", "gut\rb\xc3\xb6se", "gut\\x0Db\xc3\xb6se"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"C1 CSI as UTF-8", "\xc2\x9bJ", "\\xC2\\x9BJ"},
      {"C1 boundary is text", "\xc2\xa0", "\xc2\xa0"},
      {"lone C1 byte", "\x9bJ", "\\x9BJ"},
      {"truncated sequence", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"overlong form", "\xc0\xaf", "\\xC0\\xAF"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Escaping works byte by byte but judges whole characters: U+009B is a C1 control, so both its
    // bytes are escaped, while U+00A0, the first code point after that range, stays. Bytes that
    // form no valid UTF-8 are escaped too.
    EXPECT_EQ(escape_control_characters(c.in), c.want);
  }
}

TEST(TerminalText, OnlyATerminalGetsEscapes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(for_terminal(fds[1], "\x1b[2J"), "\x1b[2J") << "a pipe gets the bytes as they are";
  ::close(fds[0]);
  ::close(fds[1]);

  // A pseudo-terminal is what an interactive shell gives the program.
  const int leader = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(leader, 0);
  // The terminal side can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process.
  ASSERT_EQ(::grantpt(leader), 0);
  ASSERT_EQ(::unlockpt(leader), 0);
  const int terminal = ::open(::ptsname(leader), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  EXPECT_EQ(for_terminal(terminal, "\x1b[2J"), "\\x1B[2J") << "a terminal gets them escaped";
  ::close(terminal);
  ::close(leader);
}

}  // namespace
}  // namespace orbitfolio
