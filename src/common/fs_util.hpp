#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orbitfolio {

// Writes `content` to a new file beside `target` and renames it over `target`, so readers see
// either the old file or the whole new one, never a truncated mix. The new file gets 0666
// less the umask. Errors read "{} (os error {})".
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content);

// The value of an environment variable; a variable set to the empty text is set.
std::optional<std::string> env_var(const char* name);

// Joins by the ordinary path rule: one "/" between the two unless `base` is empty or already
// ends with "/". Byte for byte; neither side needs to be valid UTF-8.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace orbitfolio
