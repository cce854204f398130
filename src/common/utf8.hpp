#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orbitfolio {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Appends one code point in UTF-8.
void append_utf8(std::string& out, uint32_t code_point);

}  // namespace orbitfolio
