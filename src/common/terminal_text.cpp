/*
 * Walks a text byte by byte and rewrites as \xNN what a terminal could take as a command or could
 * not decode. ASCII is judged on its own; higher bytes first go through a UTF-8 check that gives
 * the length to copy or escape. Whether this happens at all depends on the descriptor being a
 * terminal.
 */
#include "common/terminal_text.hpp"

#include <unistd.h>

namespace orbitfolio {

namespace {

void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when it is ill-formed.
size_t sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED, and
    // values past U+10FFFF after F4.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end on a cut-off sequence.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
        append_escaped(out, byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    const size_t n = sequence_length(text, i);
    // U+0080..U+009F (C2 80..C2 9F) are the C1 controls; CSI among them is U+009B.
    const bool c1 = n == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (n == 0 || c1) {
      // An ill-formed sequence gives up one byte and the scan resumes at the next; a C1 control is
      // escaped whole, so C2 9B becomes \xC2\x9B.
      const size_t end = n == 0 ? i + 1 : i + n;
      for (; i < end; ++i) append_escaped(out, static_cast<unsigned char>(text[i]));
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string for_terminal(int fd, std::string_view text) {
  if (::isatty(fd) == 1) return escape_control_characters(text);
  return std::string(text);
}

}  // namespace orbitfolio
