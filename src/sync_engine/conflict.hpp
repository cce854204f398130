#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"

namespace orbitfolio {

// report.pdf → report.conflict-20240305140709.pdf; a name without an extension (or whose only
// dot leads it) keeps the whole name and gets "bin"; "notes." keeps its empty extension. A name
// that would pass 255 bytes loses the end of its stem (whole UTF-8 characters), then of its
// extension, never the time stamp.
std::filesystem::path conflict_copy_path(const std::filesystem::path& file, int64_t unix_seconds);

// Moves `file` aside to its conflict copy in the same directory, the directory `dir_fd` (both
// names looked up there, no link followed); `file` gives the copy's name and the answer. Never
// replaces an existing file: a name already taken is an error, as is any failed rename.
// Answers the copy's path.
Result<std::filesystem::path> keep_as_conflict_copy_at(int dir_fd, const std::filesystem::path& file,
                                                       int64_t unix_seconds);

}  // namespace orbitfolio
