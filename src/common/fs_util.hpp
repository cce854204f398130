#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orbitfolio {

// Writes `content` to a new file beside `target` and renames it over `target`, so readers see
// either the old file or the whole new one, never a truncated mix. The new file gets `mode`
// less the umask. Data, rename and directory are flushed in that order: after a power cut the
// target holds the old content or the new, never empty blocks. Temporary files of this target
// that a writer killed before its rename left behind ("<name>.tmp-<pid>-<n>", the pid no
// longer running) are removed first: in the sync folder the user would see them for good.
// Errors read "{} (os error {})".
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   mode_t mode = 0666);

// The process's file-mode creation mask, read without changing it (umask(2) can only be read
// by setting it, which would race with files other threads create meanwhile). It parses
// /proc/self/status: callers that need it often read it once and keep it.
mode_t process_umask();

// Takes every group and other permission bit off a regular file or directory; links and other
// kinds are left alone, and so is a missing path. Answers the mode it had when bits were
// taken, nullopt when there was nothing to do. Errors read "{} (os error {})".
Result<std::optional<mode_t>> make_private(const std::filesystem::path& path);

// Creates the directory 0700 (its missing parents as usual, 0777 less the umask); an existing
// directory is left as it is. Errors read "{} (os error {})".
Result<void> create_private_dir(const std::filesystem::path& dir);

// Creates the file empty with mode 0600 when it is missing, and takes group and other bits off
// an existing one, so that a library opening it afterwards (SQLite) never makes it readable for
// others. Does not follow a link. Errors read "{} (os error {})".
Result<void> ensure_private_file(const std::filesystem::path& file);

// The value of an environment variable; a variable set to the empty text is set.
std::optional<std::string> env_var(const char* name);

// Joins by the ordinary path rule: one "/" between the two unless `base` is empty or already
// ends with "/". Byte for byte; neither side needs to be valid UTF-8.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace orbitfolio
