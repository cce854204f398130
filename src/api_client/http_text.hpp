#pragma once

// Texts that the service's answers turn into: status lines, the path parameter, the login
// error body and entity tags.

#include <optional>
#include <string>
#include <string_view>

namespace orbitfolio {

// "404 Not Found"; a code without a standard reason reads "599 <unknown status code>".
std::string status_text(long code);

// Percent-encodes a logical path for the `path` query parameter: letters, digits, "-", ".",
// "_", "~" and "/" stay; every other byte becomes %XX with upper-case hex.
std::string encode_path_param(std::string_view logical_path);

// Decodes an error body for display: a byte-order mark picks UTF-8 or UTF-16 and is dropped;
// else the Content-Type's charset (UTF-8 when absent or unknown). Bad bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The tag of an "etag" response header: only tab and visible ASCII are accepted, and double
// quotes are stripped from both ends; anything else gives the empty text.
std::string etag_from_header(std::optional<std::string_view> header_value);

// The text with A–Z made a–z: header names, schemes and host names compare that way.
std::string ascii_lower(std::string_view text);

}  // namespace orbitfolio
